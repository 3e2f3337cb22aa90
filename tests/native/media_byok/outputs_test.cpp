/*
 * Checks how a provider's finished reply becomes files on disk, and how such a file is later
 * handed to the main window. The first tests call the separate steps directly: telling a type from
 * leading bytes, decoding Base64, collecting URLs and gathering output items per provider.
 * MediaDownload runs the whole path through download_outputs against a local HTTPS ResultHost:
 * routes go in before the download that asks for them, and the request log is read afterwards.
 * MediaOutputCommand needs no network; it plants files and a completed job in the store, then asks
 * for one entry by index. Both fixtures work in the same output folder layout, named after the
 * request id.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixture.hpp"
#include <fmt/format.h>

#include "core/unique_fd.hpp"
#include "media_byok/outputs.hpp"
#include "media_byok/provider_http.hpp"
#include "media_byok/store.hpp"
#include "result_host.hpp"
#include "support/encodings.hpp"
#include "support/files.hpp"
#include "support/fresh_process.hpp"

namespace qd::media {
namespace {

namespace fs = std::filesystem;
using testing::HostReply;
using testing::MediaTest;
using testing::ResultHost;
using testing::png;
using testing::png_signature;
using test::base64;
using test::sha256_hex;

// This id also names the output folder. It has to stay in lower case, since its upper-case
// spelling is used further down as an id that is refused.
constexpr const char* output_request_id = "3b241101-e2bb-4255-8caf-4136c566a962";
constexpr const char* output_profile_id = "9a7b330a-a736-41e5-9b4b-9c1d1f0e5a11";
// Two names for one local server. A redirect from one to the other changes the origin without a
// second server being needed.
constexpr const char* host_a = "results-a.example";
constexpr const char* host_b = "results-b.example";
constexpr std::uint64_t mib = 1024 * 1024;

// The base address matters where a URL is built from it: an openrouter video is fetched from the
// base followed by /videos/, the provider's id and /content. The other tests can leave it at its
// default.
Profile output_profile(const std::string& provider, const std::string& base = "https://api.provider.example/v1") {
  return Profile{output_profile_id, "Mine", provider, base};
}

// The status starts as "processing" and the result stays set until a download succeeds, so a test
// can tell an untouched job from a finished one. Passing nullopt gives a job that never received a
// reply.
Job job_of(const fs::path& workspace, const std::string& kind, std::optional<json> result) {
  Job j;
  j.request = Request{output_request_id, output_profile_id, kind, "owner/model", "a lighthouse at dusk", json::object()};
  j.workspace = workspace.string();
  j.status = "processing";
  j.result = std::move(result);
  return j;
}

// ---------------------------------------------------------------------------------------------

TEST(MediaSniff, RecognisesEachSignatureAndNothingElse) {
  // A case without a type is a head that has to be refused with unsupported_file_message.
  struct Case {
    std::string head;
    std::optional<MediaType> type;
  };
  // The explicit length of 12 keeps the four zero bytes of the size field. Built from the bare
  // literal, the string would end after "RIFF".
  const std::string riff_webp = std::string("RIFF\0\0\0\0WEBP", 12);
  const std::string riff_wave = std::string("RIFF\0\0\0\0WAVE", 12);
  // The literal is split after \x18 because a hex escape takes in as many hex digits as follow it,
  // and the "f" of "ftyp" is one.
  const std::string ftyp = std::string("\0\0\0\x18" "ftypisom", 12);
  // Most formats come as a pair around their shortest accepted head, for example eight PNG
  // signature bytes against seven. For MP3 frames the second byte decides: 0xE0 is 1110 0000, the
  // lowest value with its top three bits set, so 0xDF falls just short. That head has a zero as
  // its third byte and so needs its length spelled out to count as three bytes.
  const Case cases[] = {
      {png_signature, MediaType{"png", "image"}},
      {png_signature.substr(0, 7), std::nullopt},
      {"\xff\xd8\xff", MediaType{"jpg", "image"}},
      {riff_webp, std::nullopt},  // exactly 12 bytes: "more than 12" is not met
      {riff_webp + "V", MediaType{"webp", "image"}},
      {ftyp, std::nullopt},
      {ftyp + "m", MediaType{"mp4", "video"}},
      {riff_wave, std::nullopt},
      {riff_wave + "f", MediaType{"wav", "audio"}},
      {"ID3", MediaType{"mp3", "audio"}},
      {"\xff\xfb\x90", MediaType{"mp3", "audio"}},
      {std::string("\xff\xe0\x00", 3), MediaType{"mp3", "audio"}},
      {"\xff\xe0", std::nullopt},      // a frame sync needs three bytes
      {std::string("\xff\xdf\x00", 3), std::nullopt},  // second byte below E0
      {"fLaC\0\0", MediaType{"flac", "audio"}},
      {"OggS\0", MediaType{"ogg", "audio"}},
      {"<!DOCTYPE html><html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = sniff_media_type(c.head);
    if (c.type) {
      // The {:?} format escapes unprintable bytes, so a binary head stays readable in a failure
      // message.
      ASSERT_TRUE(got) << fmt::format("{:?}", c.head);
      EXPECT_EQ(*got, *c.type) << fmt::format("{:?}", c.head);
    } else {
      // Reading got->extension is valid here because the message is only built when the assertion
      // fails, which means that a type was returned.
      ASSERT_FALSE(got) << fmt::format("{:?}", c.head) << " sniffed as " << got->extension;
      EXPECT_EQ(got.error(), unsupported_file_message);
    }
  }
}

TEST(MediaBase64, OnlyStrictPaddedStandardTextDecodes) {
  // A case without bytes has to be refused. An empty text is different: it decodes to empty bytes
  // and is no error.
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // Three characters carry 18 bits, of which two bytes use 16, so the last two must be zero. In
  // "aGk=" the k is 36, or 100100, and ends in 00; in "aGl=" the l is 37, or 100101, and its final
  // 1 belongs to no byte. Accepting both would let two texts stand for the same bytes.
  const Case cases[] = {
      {"aGk=", "hi"},
      {"aGVsbG8=", "hello"},
      {"aGVs", "hel"},
      {"", ""},
      {"aGk", std::nullopt},        // padding left off
      {"aGk==", std::nullopt},      // one pad too many
      {"aG=k", std::nullopt},       // padding inside the group
      {"aGk=aGk=", std::nullopt},   // padding before the end
      {"aGl=", std::nullopt},       // stray bits under the padding
      {"a Gk=", std::nullopt},      // a blank
      {"aGk=\n", std::nullopt},     // a line break
      {"aG-_", std::nullopt},       // the URL-safe alphabet
      {"====", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_inline_output(c.text);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->view(), *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text << " decoded";
      EXPECT_EQ(got.error(), invalid_encoding_message);
    }
  }
  // A PNG head holds bytes that are not text, so this also shows that binary data comes back
  // unchanged.
  const std::string image = png("round trip");
  auto decoded = decode_inline_output(base64(image));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->view(), image);
}

TEST(MediaOutputUrls, CollectsHttpsStringsThroughUrlMembersAndArrays) {
  struct Case {
    const char* value;
    std::vector<std::string> urls;
  };
  // The walk follows "url" members to any depth tried here and goes through arrays in their order,
  // passing over numbers, nulls and strings that do not start with https. An object without a
  // "url" member gives nothing, even if another member holds a good address.
  const Case cases[] = {
      {R"("https://a.example/1")", {"https://a.example/1"}},
      {R"("http://a.example/1")", {}},
      {R"({"url": {"url": {"url": "https://a.example/deep"}}})", {"https://a.example/deep"}},
      {R"({"url": {"href": "https://a.example/x"}})", {}},
      {R"({"href": "https://a.example/x"})", {}},
      {R"([{"url": "https://a.example/1"}, "https://a.example/2", ["https://a.example/3", 7, null], "ftp://x"])",
       {"https://a.example/1", "https://a.example/2", "https://a.example/3"}},
      {R"({"url": ["https://a.example/1", {"url": "https://a.example/2"}]})", {"https://a.example/1", "https://a.example/2"}},
      {R"(42)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_output_urls(json::parse(c.value)), c.urls) << c.value;

  // Twelve addresses, numbered 0 to 11, are cut to eight. The last one kept is number 7, so the
  // cut drops the tail and not the head.
  json many = json::array();
  for (int i = 0; i < 12; ++i) many.push_back(fmt::format("https://a.example/{}", i));
  auto first = collect_output_urls(many);
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(first.back(), "https://a.example/7");
}

TEST(MediaOutputItems, GatheredByAdapter) {
  using S = OutputItem::Source;
  // Even positions hold a URL and odd ones Base64. The cut to eight comes before the sorting by
  // source: elements 8 and 9 go first, which leaves b1, b3, b5 and b7 ahead of four URLs. Sorting
  // first would have let b9 in and pushed a URL out.
  json ten = json::array();
  for (int i = 0; i < 10; ++i)
    ten.push_back(i % 2 ? json{{"b64_json", fmt::format("b{}", i)}} : json{{"url", fmt::format("https://h/{}", i)}});
  // An empty message means that gathering has to succeed with exactly these items in this order;
  // otherwise the items are ignored and the error text is compared. The last member of an item
  // marks a URL that is fetched with the account's key.
  struct Case {
    const char* name;
    std::string provider;
    std::string kind;
    std::optional<json> result;
    std::optional<std::string> provider_id;
    std::vector<OutputItem> items;
    std::string message;
  };
  // Plain HTTP is treated in two ways. A "data" element keeps its http address as an item, which
  // then fails when it is downloaded, while fal drops such an address during gathering and may end
  // up with no item. Of the items listed here, the openrouter video URL alone carries the key
  // mark, as it points at the provider's own API.
  const Case cases[] = {
      {"ten data elements: the first eight, Base64 first", "openrouter", "image", json{{"data", ten}}, {},
       {{S::Base64, "b1", false}, {S::Base64, "b3", false}, {S::Base64, "b5", false}, {S::Base64, "b7", false},
        {S::Url, "https://h/0", false}, {S::Url, "https://h/2", false}, {S::Url, "https://h/4", false},
        {S::Url, "https://h/6", false}},
       ""},
      {"b64_json wins over url; other elements give nothing", "openai-compatible", "image",
       json::parse(R"({"data": [{"b64_json": "x", "url": "https://h/1"}, {"b64_json": 5}, 3, {"url": "http://h/2"}]})"),
       {}, {{S::Base64, "x", false}, {S::Url, "http://h/2", false}}, ""},
      {"fal: the same URL twice is two items", "fal", "image",
       json::parse(R"({"image": {"url": "https://h/o.png"}, "images": [{"url": "https://h/o.png"}], "audio": "https://h/a"})"),
       {}, {{S::Url, "https://h/o.png", false}, {S::Url, "https://h/o.png", false}, {S::Url, "https://h/a", false}}, ""},
      {"fal: plain HTTP is passed over", "fal", "image", json::parse(R"({"images": [{"url": "http://h/o.png"}]})"), {},
       {}, std::string(no_supported_output_message)},
      {"replicate: output", "replicate", "audio", json::parse(R"({"output": ["https://h/1", {"url": "https://h/2"}]})"),
       {}, {{S::Url, "https://h/1", false}, {S::Url, "https://h/2", false}}, ""},
      {"openrouter video: the authenticated content URL", "openrouter", "video", json::object(), "vid_1",
       {{S::Url, "https://api.provider.example/v1/videos/vid_1/content", true}}, ""},
      {"openrouter video without its id", "openrouter", "video", json::object(), {}, {},
       std::string(missing_video_id_message)},
      {"no result at all", "fal", "image", std::nullopt, {}, {}, std::string(no_output_message)},
      {"data that is no array", "openrouter", "image", json{{"data", "x"}}, {}, {},
       std::string(no_supported_output_message)},
  };
  for (const auto& c : cases) {
    Job job = job_of("/nowhere", c.kind, c.result);
    job.provider_id = c.provider_id;
    auto got = gather_output_items(job, output_profile(c.provider));
    if (c.message.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.items) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.message) << c.name;
    }
  }

  // The text of an item is the stored result's own: an inline image is not copied out of it.
  const Job job = job_of("/nowhere", "image", json{{"data", {{{"b64_json", "aGk="}}, {{"url", "https://h/1"}}}}});
  // The items point into job.result, so the job has to outlive them and its result must not be
  // changed or cleared while they are in use.
  auto items = gather_output_items(job, output_profile("openrouter"));
  ASSERT_TRUE(items && items->size() == 2u);
  const json& data = job.result->at("data");
  // Addresses are compared rather than contents, because a copy would have equal text and pass
  // unnoticed.
  EXPECT_EQ((*items)[0].text.data(), data[0].at("b64_json").get_ref<const std::string&>().data());
  EXPECT_EQ((*items)[1].text.data(), data[1].at("url").get_ref<const std::string&>().data());
}

// ---------------------------------------------------------------------------------------------

class MediaDownload : public MediaTest {
 protected:
  // The base SetUp has to run first, since it prepares env_ and net_. The root is made canonical
  // so that the paths expected here match the saved ones as text even when the temporary folder is
  // reached through a link.
  void SetUp() override {
    MediaTest::SetUp();
    project_ = fs::canonical(env_.root()) / "project";
    fs::create_directories(project_);
    // One certificate covers both names, so a redirect between them passes the TLS name check.
    auto host = ResultHost::start(testing::trusted_ca().issue({host_a, host_b}).value());
    ASSERT_TRUE(host) << host.error();
    results_ = std::move(*host);
    // These entries lead both names to the local server; names under .example are reserved and
    // would not resolve to it.
    net_.connect_to = {results_->connect_to(host_a), results_->connect_to(host_b)};
  }

  std::string url_a(const std::string& path) const { return std::string("https://") + host_a + path; }
  fs::path output_dir() const { return project_ / ".quelmaris" / "media-output" / output_request_id; }
  // Builds the path a saved file is expected to have. Positions count from 1, and the name joins
  // position, SHA-256 of the content and extension, as in "01-", 64 hex digits and ".png".
  std::string saved(std::size_t position, const std::string& bytes, const char* ext = "png") const {
    return (output_dir() / output_file_name(position, sha256_hex(bytes), ext)).string();
  }
  // Uses a fixed key, which the server sees as "Bearer sk-test" on a request that is allowed to
  // carry it.
  Result<void> download(Job& job, const Profile& profile) { return download_outputs(job, profile, "sk-test", net_); }

  fs::path project_;
  // A new fixture is made for each test, so routes and the request log start out empty.
  std::unique_ptr<ResultHost> results_;
};

TEST_F(MediaDownload, EightOfTenDataItemsAreSavedBase64First) {
  json data = json::array();
  std::vector<std::string> inline_images, hosted_images;
  // Odd numbers are sent inline and even ones are hosted. The i < 8 checks keep images 8 and 9 out
  // of the expected lists, which leaves four of each kind.
  for (int i = 0; i < 10; ++i) {
    const std::string bytes = png(fmt::format("image {}", i));
    if (i % 2) {
      data.push_back({{"b64_json", base64(bytes)}});
      if (i < 8) inline_images.push_back(bytes);
    } else {
      const std::string path = fmt::format("/img/{}.png", i);
      results_->route(path, HostReply{200, {}, bytes});
      data.push_back({{"url", url_a(path)}});
      if (i < 8) hosted_images.push_back(bytes);
    }
  }
  Job job = job_of(project_, "image", json{{"data", data}});
  // The message and file list are filled beforehand to show that a successful download replaces
  // them instead of adding to them.
  job.message = "an earlier note";
  job.files = {"/an/earlier/list"};
  ASSERT_TRUE(download(job, output_profile("openrouter")));

  // Positions run on across both kinds: size() + 1 gives 1 to 4 for the inline images and 5 to 8
  // for the hosted ones, whatever places they had in the reply.
  std::vector<std::string> expected;
  for (const auto& b : inline_images) expected.push_back(saved(expected.size() + 1, b));
  for (const auto& b : hosted_images) expected.push_back(saved(expected.size() + 1, b));
  EXPECT_EQ(job.files, expected);
  EXPECT_EQ(job.status, "completed");
  EXPECT_EQ(job.message, std::nullopt);
  // The stored reply is dropped once its outputs are on disk, so a job does not keep the Base64
  // text next to the files.
  EXPECT_EQ(job.result, std::nullopt);
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(test::read_file(expected[i]), i < 4 ? inline_images[i] : hosted_images[i - 4]) << expected[i];
  EXPECT_EQ(test::names_in(output_dir()).size(), 8u);
  // Elements past the eighth are never fetched, and URL items carry no key.
  ASSERT_EQ(results_->requests().size(), 4u);
  for (const auto& r : results_->requests()) {
    EXPECT_NE(r.path, "/img/8.png");
    EXPECT_EQ(r.authorization, std::nullopt);
  }
}

// An inline image of 24 MiB (32 MiB of Base64 in the stored reply) costs its decoded bytes while
// it is saved, not a copy of its text as well.
TEST_F(MediaDownload, AnInlineImageIsDecodedFromTheStoredReplyItself) {
  // Peak memory is a high-water mark of the process. Memory used by earlier tests could already
  // have raised it and would hide the growth measured here.
  test::in_fresh_process([&] {
    std::string image = png_signature;
    image.resize(24 * mib, 'p');
    // The job is built before the measured call, so the 32 MiB of Base64 belong to the starting
    // level and not to the growth.
    Job job = job_of(project_, "image", json{{"data", {{{"b64_json", base64(image)}}}}});
    const std::uint64_t growth = testing::peak_resident_growth([&] { ASSERT_TRUE(download(job, output_profile("openrouter"))); });
    // The bound is 24 MiB plus a quarter, which is 30 MiB. The decoded image fits under it, while
    // a second copy of the 32 MiB text would exceed it by itself.
    EXPECT_LT(growth, image.size() + image.size() / 4) << "grew by " << growth / mib << " MiB";
    ASSERT_EQ(job.files.size(), 1u);
    EXPECT_EQ(fs::file_size(job.files[0]), image.size());
  });
}

TEST_F(MediaDownload, TheSameFalUrlTwiceGivesTwoPositionsWithOneDigest) {
  const std::string bytes = png("fal");
  results_->route("/o.png", HostReply{200, {}, bytes});
  // Both entries have the same bytes and therefore the same digest. The position in front of it,
  // 01 or 02, is what keeps the second file from taking the name of the first.
  Job job = job_of(project_, "image",
                   json{{"images", json::array({{{"url", url_a("/o.png")}}})}, {"image", {{"url", url_a("/o.png")}}}});
  ASSERT_TRUE(download(job, output_profile("fal")));
  EXPECT_EQ(job.files, (std::vector<std::string>{saved(1, bytes), saved(2, bytes)}));
}

TEST_F(MediaDownload, AFailedItemLeavesTheJobAsItWasAndARetryWritesTheSameNames) {
  const std::string first = png("first"), second = png("second");
  results_->route("/1.png", HostReply{200, {}, first});
  results_->route("/2.png", HostReply{404, {}, "gone"});
  // A full copy is kept so that the whole job can be compared after the failure, not just its
  // status.
  const Job before = job_of(project_, "image", json{{"images", {url_a("/1.png"), url_a("/2.png")}}});

  Job job = before;
  auto failed = download(job, output_profile("fal"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Provider returned HTTP 404; check this account's model access, balance and parameters");
  EXPECT_EQ(job, before);
  // The first file stays on disk although the job does not list it. That is harmless for a retry:
  // position and digest are the same again, so it lands on the same name.
  EXPECT_EQ(test::names_in(output_dir()), std::vector<std::string>{fs::path(saved(1, first)).filename().string()});

  // Routing a path again replaces its earlier reply, here the 404.
  results_->route("/2.png", HostReply{200, {}, second});
  ASSERT_TRUE(download(job, output_profile("fal")));
  EXPECT_EQ(job.files, (std::vector<std::string>{saved(1, first), saved(2, second)}));
  // Two files and not three: the retry left no second copy of the first image.
  EXPECT_EQ(test::names_in(output_dir()).size(), 2u);
}

TEST_F(MediaDownload, ItemsThatAreNoMediaFileOrNoHttpsUrlFailTheDownload) {
  // The page arrives with status 200, so the HTTP result gives no reason to refuse it; the leading
  // bytes do.
  results_->route("/page", HostReply{200, {{"Content-Type", "text/html"}}, "<!DOCTYPE html><html><body>login</body></html>"});
  struct Case {
    const char* name;
    json result;
    std::string_view message;
  };
  const Case cases[] = {
      {"an HTML page", json{{"data", {{{"url", url_a("/page")}}}}}, unsupported_file_message},
      {"a plain-HTTP data element", json{{"data", {{{"url", std::string("http://") + host_a + "/x.png"}}}}},
       output_url_scheme_message},
      {"Base64 with its padding cut", json{{"data", {{{"b64_json", "aGk"}}}}}, invalid_encoding_message},
  };
  for (const auto& c : cases) {
    Job job = job_of(project_, "image", c.result);
    auto got = download(job, output_profile("openai-compatible"));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.message) << c.name;
    // Status and result are as before, so the same job can be downloaded again.
    EXPECT_EQ(job.status, "processing") << c.name;
    EXPECT_TRUE(job.result) << c.name;
  }
}

// The video's content URL, then `hops` redirects, relative and absolute Locations in turn (each
// absolute one to the other host name), then the video itself. The host each request goes to.
std::vector<std::string> route_redirect_chain(ResultHost& host, int hops, const std::string& video) {
  // Entry i is the host that request i goes to. The first two are fixed: the content URL, and
  // /hop/1, which a relative Location keeps on the same host.
  std::vector<std::string> hosts = {host_a, host_a};
  host.route("/api/v1/videos/vid_7/content", HostReply{302, {{"Location", "/hop/1"}}, ""});
  // Odd hops redirect with an absolute address to the other host, even ones with a relative path
  // on the current host. Four hops give the hosts a, a, b, b, a. With one hop the loop does not
  // run and /hop/1 serves the video itself.
  for (int k = 1; k < hops; ++k) {
    const bool absolute = k % 2;
    const std::string to = absolute ? (hosts.back() == host_a ? host_b : host_a) : hosts.back();
    const std::string next = absolute ? fmt::format("https://{}/hop/{}", to, k + 1) : fmt::format("/hop/{}", k + 1);
    // Together with the 302 of the content URL, the chain covers the redirect statuses 301, 302
    // and 307.
    host.route(fmt::format("/hop/{}", k), HostReply{absolute ? 307 : 301, {{"Location", next}}, "moved"});
    hosts.push_back(to);
  }
  host.route(fmt::format("/hop/{}", hops), HostReply{200, {}, video});
  return hosts;
}

TEST_F(MediaDownload, ARedirectedVideoSendsTheKeyOnlyOnTheFirstRequest) {
  const std::string video = std::string("\0\0\0\x18" "ftypisom", 12) + "movie data";
  // Four redirects are the most that are followed, so 4 and 5 stand on either side of the limit.
  // Each round routes its hops anew over those of the round before.
  for (int hops : {1, 2, 4, 5}) {
    SCOPED_TRACE(hops);
    // The server is shared by the rounds, so without this the requests of earlier chains would be
    // counted again below.
    results_->clear_log();
    const auto hosts = route_redirect_chain(*results_, hops, video);
    Job job = job_of(project_, "video", json::object());
    job.provider_id = "vid_7";
    auto got = download(job, output_profile("openrouter", url_a("/api/v1")));
    if (hops <= 4) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(job.files, std::vector<std::string>{saved(1, video, "mp4")});
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), too_many_redirects_message);
    }
    const auto log = results_->requests();
    // The first request plus one for each redirect followed: 2, 3 and 5 requests for 1, 2 and 4
    // hops. Five hops also give 5, because the reply from /hop/4 is another redirect and /hop/5 is
    // never asked for.
    ASSERT_EQ(log.size(), static_cast<std::size_t>(std::min(hops, 4) + 1));
    EXPECT_EQ(log[0].authorization, "Bearer sk-test");
    EXPECT_EQ(log[0].path, "/api/v1/videos/vid_7/content");
    for (std::size_t i = 1; i < log.size(); ++i) {
      EXPECT_EQ(log[i].authorization, std::nullopt) << log[i].host << log[i].path;
      // The first hop stays on the same origin: it gets no key either.
      EXPECT_EQ(log[i].host, hosts[i]) << i;
    }
  }
}

TEST_F(MediaDownload, FetchFailuresGiveTheirMessages) {
  const std::string image = png("x");
  results_->route("/to-http", HostReply{302, {{"Location", std::string("http://") + host_a + "/x.png"}}, ""});
  results_->route("/nowhere", HostReply{302, {}, ""});
  // The bracket opens an IPv6 address that is never closed, so the Location cannot be parsed as a
  // URL.
  results_->route("/bad-location", HostReply{301, {{"Location", "https://[broken/"}}, ""});
  // The last two numbers are the full size of the body and the point at which it is cut off: 64
  // KiB arrive out of 4 MiB.
  results_->route("/cut", HostReply{200, {}, image, 4 * mib, 64 * 1024});
  results_->route("/server-error", HostReply{500, {}, "oops"});
  struct Case {
    std::string url;
    std::string message;
  };
  // Two cases need no route: /missing gets the server's 404, and a name under .invalid never
  // resolves, which stands for a host that cannot be reached. An address with a user name and
  // password gets the same message as a wrong scheme, although it starts with https.
  const Case cases[] = {
      {url_a("/to-http"), std::string(output_url_scheme_message)},
      {url_a("/nowhere"), std::string(redirect_no_location_message)},
      {url_a("/bad-location"), std::string(invalid_redirect_message)},
      {url_a("/missing"), "Provider returned HTTP 404; check this account's model access, balance and parameters"},
      {url_a("/server-error"), "Provider returned HTTP 500; check this account's model access, balance and parameters"},
      {url_a("/cut"), std::string(download_interrupted_message)},
      {"not a url", std::string(invalid_output_url_message)},
      {std::string("https://user:pw@") + host_a + "/x.png", std::string(output_url_scheme_message)},
      {"https://unrouted.invalid/x.png", "Could not reach unrouted.invalid. Nothing was sent."},
  };
  const fs::path folder = project_ / "fetched";
  fs::create_directories(folder);
  // An O_PATH descriptor cannot be used to read or write the folder itself but serves as the base
  // for opening files inside it. It stays open across the cases, and dir.get() lends it without
  // giving it away.
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  for (const auto& c : cases) {
    auto got = fetch_output(net_, c.url, std::nullopt, dir.get());
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error(), c.message) << c.url;
    // The folder is shared by the cases, so it has to be empty after each one for the next check
    // to mean anything.
    EXPECT_TRUE(test::names_in(folder).empty()) << c.url << ": a failed fetch left a file behind";
  }
  // The plain-HTTP target was never asked for.
  for (const auto& r : results_->requests()) EXPECT_NE(r.path, "/x.png");
}

// A fetched output goes to the disk as it arrives: the process does not grow with its size.
TEST_F(MediaDownload, AFetchedOutputIsSavedInBoundedMemory) {
  test::in_fresh_process([&] {
    const std::uint64_t size = 64 * mib;
    // The short PNG head gives the body its type, and the host fills it up to 64 MiB.
    results_->route("/large.png", HostReply{200, {}, png("large"), size});
    Job job = job_of(project_, "image", json{{"images", {url_a("/large.png")}}});
    const std::uint64_t growth = testing::peak_resident_growth([&] { ASSERT_TRUE(download(job, output_profile("fal"))); });
    // The bound is half the size of the output, so holding the body in memory before writing it
    // would break it.
    EXPECT_LT(growth, 32 * mib) << "grew by " << growth / mib << " MiB for a " << size / mib << " MiB output";
    ASSERT_EQ(job.files.size(), 1u);
    EXPECT_EQ(fs::file_size(job.files[0]), size);
    // Saved with the mode a saved output always had, and nothing else left in the folder.
    EXPECT_EQ(fs::status(job.files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(test::names_in(output_dir()), std::vector<std::string>{fs::path(job.files[0]).filename().string()});
  });
}

// Whatever ends a fetched output early, its folder holds nothing of it afterwards: not under
// its name, and no unfinished file beside it either. A body that is no media file is given up
// after its first bytes rather than fetched whole.
TEST_F(MediaDownload, AFailedFetchLeavesNoFileInTheOutputFolder) {
  results_->route("/text.png", HostReply{200, {}, "plain text, no media file at all", 64 * mib});
  // The cut comes after 1 MiB, well past the bytes that decide the type, so this fetch is given up
  // while its content is being saved.
  results_->route("/cut.png", HostReply{200, {}, png("cut"), 4 * mib, 1 * mib});
  // One byte over the limit, with a valid head, so size is the one reason left to refuse it.
  results_->route("/over.png", HostReply{200, {}, png("over"), max_output_bytes + 1});
  struct Case {
    const char* path;
    std::string_view message;
  };
  const Case cases[] = {
      {"/text.png", unsupported_file_message},
      {"/cut.png", download_interrupted_message},
      {"/over.png", output_too_large_message},
  };
  for (const auto& c : cases) {
    Job job = job_of(project_, "image", json{{"images", {url_a(c.path)}}});
    auto got = download(job, output_profile("fal"));
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error(), c.message) << c.path;
    EXPECT_TRUE(test::names_in(output_dir()).empty()) << c.path << ": a failed download left a file behind";
  }
  // Of its 64 MiB no more came than the sockets between the host and the client hold.
  const std::uint64_t sent = results_->body_bytes_sent("/text.png");
  EXPECT_LT(sent, 16 * mib) << sent / mib << " MiB of a body that is no media file were read";
}

TEST_F(MediaDownload, ExactlyTheFileLimitIsSavedAndOneByteMoreIsRefused) {
  // The limit itself is still allowed; the next route goes one byte past it.
  results_->route("/limit.png", HostReply{200, {}, png("big"), max_output_bytes});
  results_->route("/over.png", HostReply{200, {}, png("big"), max_output_bytes + 1});

  Job over = job_of(project_, "image", json{{"images", {url_a("/over.png")}}});
  auto refused = download(over, output_profile("fal"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), output_too_large_message);

  Job job = job_of(project_, "image", json{{"images", {url_a("/limit.png")}}});
  ASSERT_TRUE(download(job, output_profile("fal")));
  ASSERT_EQ(job.files.size(), 1u);
  EXPECT_EQ(fs::file_size(job.files[0]), max_output_bytes);
  // The name's digest is of the bytes saved.
  std::ifstream in(job.files[0], std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string buf(mib, '\0');
  // The last piece is usually short, which makes read() fail although bytes arrived; gcount()
  // still reports them, so they are hashed too. The next round reads nothing and ends the loop.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Sets n to the digest's length, 32 bytes for SHA-256. The context may be freed only after this
  // call.
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  // Two digits with a leading zero for each byte, so that 0x0a becomes "0a" and the digest keeps
  // its 64 characters.
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  EXPECT_EQ(fs::path(job.files[0]).filename().string(), "01-" + hex + ".png");
}

// ---------------------------------------------------------------------------------------------

class ScopeHost : public test::RecorderHost {
 public:
  Result<void> add_asset_scope_file(const fs::path& path) override {
    scoped.push_back(path);
    return test::RecorderHost::add_asset_scope_file(path);
  }
  std::vector<fs::path> scoped;
};

class MediaOutputCommand : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    project_ = fs::canonical(env_.root()) / "project";
    fs::create_directories(project_);
  }
  fs::path output_dir() const { return project_ / ".quelmaris" / "media-output" / output_request_id; }
  // A file of `size` bytes (sparse past its header) in the job's output folder.
  fs::path plant_output(const std::string& name, const std::string& head, std::uint64_t size = 0) {
    const fs::path p = output_dir() / name;
    test::put_file(p, head);
    if (size) fs::resize_file(p, size);
    return p;
  }
  // Stores a job as it looks after a successful download: completed, with files and no result. An
  // empty workspace stands for project_. The store folders have to exist before save_job writes
  // into them. A failed ASSERT here leaves this helper but does not stop the calling test.
  void plant_job(const std::vector<std::string>& files, const std::string& workspace = {}) {
    Job job = job_of(workspace.empty() ? project_ : fs::path(workspace), "image", std::nullopt);
    job.status = "completed";
    job.files = files;
    ASSERT_TRUE(ensure_media_store_dirs());
    ASSERT_TRUE(save_job(job));
  }
  json args(std::uint64_t index, bool open = false) const {
    return json{{"id", output_request_id}, {"index", index}, {"open", open}};
  }
  fs::path project_;
};

TEST_F(MediaOutputCommand, OnlyTheMainWindowIsServedAndBeforeAnyFileIsTouched) {
  EXPECT_EQ(refused("media_output", args(0), "social-console"), output_outside_main_message);
  // Nothing was planted, so the store folder would exist now only if the refused call had made it.
  EXPECT_FALSE(fs::exists(store_dir()));
}

TEST_F(MediaOutputCommand, EntriesThatAreNotSavedOutputsOfTheJobAreRefused) {
  const fs::path good = plant_output("01-a.png", png("a"));
  const fs::path html = plant_output("02-b.png", "<!DOCTYPE html>");
  const fs::path elsewhere = project_ / "elsewhere.png";
  test::put_file(elsewhere, png("e"));
  // A folder whose name looks like an image, to show that the name does not count.
  fs::create_directories(output_dir() / "03-dir.png");
  // The order sets the indexes used below: 0 is the good file, 1 lies outside the output folder, 2
  // does not exist, 3 is HTML, 4 is a folder and 5 leads through ".." back to the output folder.
  plant_job({good.string(), elsewhere.string(), (output_dir() / "gone.png").string(), html.string(),
             (output_dir() / "03-dir.png").string(), (output_dir() / ".." / output_request_id).string()});
  struct Case {
    std::uint64_t index;
    std::string_view message;
  };
  const Case cases[] = {
      {6, output_not_recorded_message},  // equal to the number of files
      {99, output_not_recorded_message},
      {1, output_outside_message},
      {2, output_gone_message},
      {3, unsupported_file_message},
      {4, output_outside_message},
      {5, output_outside_message},  // the folder itself
  };
  for (const auto& c : cases) EXPECT_EQ(refused("media_output", args(c.index)), c.message) << c.index;
  // The same id in upper case is refused as malformed and is not matched to the stored job.
  EXPECT_EQ(refused("media_output", json{{"id", "3B241101-E2BB-4255-8CAF-4136C566A962"}, {"index", 0}, {"open", false}}),
            invalid_id_message);
  // The good entry of the same job is served, so the refusals above come from the entries and not
  // from the job.
  EXPECT_TRUE(ok("media_output", args(0)).is_object());
}

TEST_F(MediaOutputCommand, KindSizeAndPublishableFollowTheFile) {
  const std::string mp4_head = std::string("\0\0\0\x18" "ftypisom", 12) + "mp42";
  const std::string webp_head = std::string("RIFF\0\0\0\0WEBP", 12) + "VP8 ";
  struct Case {
    std::string name;
    std::string head;
    std::uint64_t size;
    std::string kind;
    bool publishable;
  };
  // The mp4 and the webp are both 50 MiB, so the webp is held back by its type and not its size.
  // The wav is small and still not publishable. The png is 1 MiB larger than the mp4 that passes.
  const Case cases[] = {
      {"01-a.mp4", mp4_head, 50 * mib, "video", true},
      {"02-b.webp", webp_head, 50 * mib, "image", false},
      {"03-c.png", png("c"), 51 * mib, "image", false},
      {"04-d.jpg", "\xff\xd8\xff\xe0", 0, "image", true},
      {"05-e.wav", std::string("RIFF\0\0\0\0WAVEfmt ", 16), 0, "audio", false},
  };
  std::vector<std::string> files;
  for (const auto& c : cases) files.push_back(plant_output(c.name, c.head, c.size).string());
  // Has index 5, right behind the cases. It is one byte over the output limit and is refused for
  // preview at the end.
  files.push_back(plant_output("06-f.png", png("f"), max_output_bytes + 1).string());
  plant_job(files);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Reply r = call("media_output", args(i));
    ASSERT_TRUE(r.ok) << c.name << ": " << r.message;
    // Files planted with size 0 are as long as their head: 4 bytes for the jpg and 16 for the wav.
    const std::uint64_t size = c.size ? c.size : c.head.size();
    // The reply is compared as text, which also fixes the order of its members. Doubled braces in
    // the format stand for single ones.
    EXPECT_EQ(r.json_text, fmt::format(R"({{"path":"{}","kind":"{}","bytes":{},"publishable":{}}})", files[i], c.kind,
                                       size, c.publishable))
        << c.name;
  }
  EXPECT_EQ(refused("media_output", args(5)), preview_too_large_message);
}

TEST_F(MediaOutputCommand, TheScopeGetsExactlyTheCanonicalPath) {
  const fs::path file = plant_output("01-a.png", png("a"));
  const fs::path link = env_.root() / "project-link";
  fs::create_directory_symlink(project_, link);
  // Both the workspace and the entry spelled through the link.
  plant_job({(link / ".quelmaris" / "media-output" / output_request_id / "01-a.png").string()}, link.string());
  // The function is called directly and not through the command, so that this recording host can
  // be passed in.
  ScopeHost host;
  auto info = media_output(host, "main", output_request_id, 0, false);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->path, file.string());
  // One grant, for the resolved file: neither the spelling through the link nor the folder around
  // it is added.
  EXPECT_EQ(host.scoped, std::vector<fs::path>{file});
}

TEST_F(MediaOutputCommand, OpenHandsTheFileToTheDesktopOpener) {
  const fs::path bin = env_.root() / "bin";
  const fs::path record = env_.root() / "opened.txt";
  test::put_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + record.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The folder goes in front of the existing PATH, so this script is found before an installed
  // xdg-open.
  env_.set("PATH", bin.string() + ":" + std::getenv("PATH"));

  // The blank in the name would show up as an argument count of 2 if the path were split on its
  // way to the opener.
  const fs::path file = plant_output("01-a b.png", png("a"));
  plant_job({file.string()});
  ok("media_output", args(0, false));
  ok("media_output", args(0, true));
  std::string opened;
  // The opener runs as a process of its own and may write after the command has returned, so the
  // record is polled for up to 500 times 10 ms, about five seconds.
  for (int i = 0; i < 500 && opened.empty(); ++i) {
    opened = test::read_file(record);
    if (opened.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One argument, the path with its blank, once: the call with open false started nothing.
  EXPECT_EQ(opened, "1|" + file.string() + "\n");

  // With no xdg-open to be found on PATH, the command has to report an error that names the
  // program instead of claiming success.
  env_.set("PATH", (env_.root() / "empty").string());
  const std::string message = refused("media_output", args(0, true));
  EXPECT_NE(message.find("xdg-open"), std::string::npos) << message;
}

}  // namespace
}  // namespace qd::media
