// What a provider's reply costs while it is read, and what of it stays in the job's receipt.
// Replies are made up by the loopback host as they are sent, so that the server holds none of
// them; memory is measured in a fresh process of its own, whose peak is reset right before the
// calls.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "build_config.hpp"
#include "core/https_url.hpp"
#include "fixture.hpp"
#include "media_byok/adapters.hpp"
#include "media_byok/catalogue.hpp"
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

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t reply_bytes = 40 * MiB;

// `[{},{},…,{}]` of exactly `bytes` bytes: fourteen million empty objects in 40 MiB.
HostReply empty_objects(std::uint64_t bytes) {
  EXPECT_EQ((bytes - 4) % 3, 0u);
  return testing::made_up_reply("[", "{},", "{}]", bytes);
}

using testing::host_of;
using testing::path_of;

// Every provider a large reply can come from, and the host of the finished outputs, served by
// one made-up-reply host under all their names.
class MediaBoundedReplies : public MediaTest {
 protected:
  void SetUp() override {
    auto host = ResultHost::start(testing::trusted_ca()
                                      .issue({testing::openrouter_host(), host_of(build::fal_queue_base),
                                              host_of(build::replicate_api_base)})
                                      .value());
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
    leading_connect_to_ = {host_->connect_to(testing::openrouter_host()),
                           host_->connect_to(host_of(build::fal_queue_base)),
                           host_->connect_to(host_of(build::replicate_api_base))};
    MediaTest::SetUp();
    project_ = fs::canonical(env_.root()) / "project";
    fs::create_directories(project_);
  }

  std::string connect(const std::string& provider, const std::string& base = "") {
    const json made = ok("media_connect", json{{"label", provider}, {"provider", provider}, {"baseUrl", base},
                                              {"apiKey", "sk-" + provider}});
    return made.value("id", "");
  }
  json request(const std::string& id, const std::string& profile, const std::string& kind, const std::string& model) {
    return json{{"id", id}, {"profileId", profile}, {"kind", kind}, {"model", model}, {"prompt", "a lighthouse"},
                {"options", json::object()}};
  }
  json submit_args(const json& req) const { return json{{"workspace", project_.string()}, {"request", req}}; }
  fs::path job_file(const std::string& id) const { return store_dir() / "jobs" / (id + ".json"); }
  std::string new_id() const {
    static std::atomic<int> n{0};
    return fmt::format("6a7b8c9d-0e1f-4a2b-8c3d-{:012x}", 0x200 + n.fetch_add(1));
  }

  std::unique_ptr<ResultHost> host_;
  fs::path project_;
};

// Forty MiB of valid JSON that holds nothing any command reads: each command answers as for
// any reply without the members it wants, and grows the process by a small multiple of the
// text, never by the tree of all its values (well over a gigabyte).
TEST_F(MediaBoundedReplies, ALargeReplyCostsASmallMultipleOfItsText) {
  REQUIRE_VAULT();
  const std::string or_path = testing::openrouter_path();
  const std::string rep_path = path_of(build::replicate_api_base);
  struct Case {
    const char* name;
    // Routes and records, before the measurement.
    std::function<void()> prepare;
    // The calls measured, with their checks.
    std::function<void()> run;
    std::uint64_t bound;
  };
  // One reply in memory whole, with room for the growth of its buffer and for the receipt.
  const std::uint64_t one = 4 * reply_bytes;
  std::string profile, id;
  const Case cases[] = {
      {"media_models",
       [&] {
         profile = connect("openrouter");
         host_->route(or_path + "/images/models", empty_objects(reply_bytes));
       },
       [&] {
         EXPECT_EQ(refused("media_models", json{{"profileId", profile}, {"kind", "image"}}), no_catalog_message);
       },
       one},
      {"four media_models at once",
       [&] {
         profile = connect("openrouter");
         host_->route(or_path + "/images/models", empty_objects(reply_bytes));
       },
       [&] {
         std::vector<std::future<std::string>> calls;
         for (int i = 0; i < 4; ++i)
           calls.push_back(std::async(std::launch::async, [&] {
             return refused("media_models", json{{"profileId", profile}, {"kind", "image"}});
           }));
         for (auto& c : calls) EXPECT_EQ(c.get(), no_catalog_message);
       },
       4 * one},
      {"media_submit to fal",
       [&] {
         profile = connect("fal");
         id = new_id();
         host_->route(path_of(build::fal_queue_base) + "/owner/model", empty_objects(reply_bytes));
       },
       [&] {
         const json job = ok("media_submit", submit_args(request(id, profile, "image", "owner/model")));
         EXPECT_EQ(job.value("status", ""), "needs_attention");
         EXPECT_EQ(job.value("message", ""), "Provider response is missing request_id");
       },
       one},
      {"media_submit to Replicate",
       [&] {
         profile = connect("replicate");
         id = new_id();
         host_->route(rep_path + "/models/owner/model/predictions", empty_objects(reply_bytes));
       },
       [&] {
         const json job = ok("media_submit", submit_args(request(id, profile, "video", "owner/model")));
         EXPECT_EQ(job.value("message", ""), "Provider response is missing id");
       },
       one},
      {"media_submit to OpenRouter, whose reply is the job's result",
       [&] {
         profile = connect("openrouter");
         id = new_id();
         host_->route(or_path + "/images", empty_objects(reply_bytes));
       },
       [&] {
         const Reply r = call("media_submit", submit_args(request(id, profile, "image", "maker/img")));
         ASSERT_TRUE(r.ok) << r.message;
         EXPECT_EQ(json::parse(r.json_text).value("status", ""), "processing");
         // Nothing the download could use: nothing of the reply stays in the receipt.
         EXPECT_LT(fs::file_size(job_file(id)), 4096u);
         const Reply later = call("media_refresh", json{{"id", id}});
         ASSERT_TRUE(later.ok) << later.message;
         EXPECT_EQ(json::parse(later.json_text).value("message", ""), no_supported_output_message);
       },
       one},
      {"media_refresh",
       [&] {
         profile = connect("replicate");
         Job job;
         job.request = Request{new_id(), profile, "image", "owner/model", "a lighthouse", json::object()};
         id = job.request.id;
         job.workspace = project_.string();
         job.status = "processing";
         job.provider_id = "pred_big";
         job.poll_url = std::string(build::replicate_api_base) + "/predictions/pred_big";
         test::put_file(job_file(id), write_job(job).dump(2));
         host_->route(rep_path + "/predictions/pred_big", empty_objects(reply_bytes));
       },
       [&] {
         const json job = ok("media_refresh", json{{"id", id}});
         EXPECT_EQ(job.value("status", ""), "needs_attention");
         EXPECT_EQ(job.value("message", ""), unknown_status_message);
       },
       one},
      {"media_jobs over a receipt that holds a 40 MiB reply",
       [&] {
         Job job;
         job.request = Request{new_id(), "7f0e1d2c-3b4a-4958-8776-655443322110", "image", "m", "x", json::object()};
         job.workspace = project_.string();
         job.status = "processing";
         // As a receipt that kept a whole reply was written: the reply's text in place of null.
         std::string text = write_job(job).dump();
         text.resize(text.size() - 5);
         text.reserve(text.size() + reply_bytes + 1);
         text += "[";
         for (std::uint64_t i = 0; i < (reply_bytes - 4) / 3; ++i) text += "{},";
         text += "{}]}";
         test::put_file(job_file(job.request.id), text);
       },
       [&] {
         const json listed = ok("media_jobs", json{{"workspace", project_.string()}});
         ASSERT_EQ(listed.size(), 1u);
         EXPECT_TRUE(listed[0].at("result").is_null());
       },
       one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::in_fresh_process([&] {
      c.prepare();
      const std::uint64_t growth = testing::peak_resident_growth(c.run);
      EXPECT_LT(growth, c.bound) << c.name << ": grew by " << growth / MiB << " MiB for a " << reply_bytes / MiB
                                 << " MiB reply";
      std::printf("%s: grew by %llu MiB\n", c.name, static_cast<unsigned long long>(growth / MiB));
    });
  }
}

// `members` as JSON text of exactly `bytes` bytes, made up as it is sent: a member "pad" of
// blanks fills it out. A reply a provider could have sent, whose only fault is its size.
HostReply padded(const json& members, std::uint64_t bytes) {
  std::string head = members.dump();
  head.pop_back();
  head += head.size() > 1 ? ",\"pad\":\"" : "\"pad\":\"";
  return testing::made_up_reply(head, " ", "\"}", bytes);
}

HostReply chunked(HostReply reply) {
  reply.chunked = true;
  return reply;
}

HostReply with_status(int status, HostReply reply) {
  reply.status = status;
  return reply;
}

// The same JSON text gzip-compressed, as a provider may send it: small on the wire, past the
// limit once decoded.
HostReply gzipped(const json& members, std::uint64_t bytes) {
  std::string text = members.dump();
  text.pop_back();
  text += ",\"pad\":\"";
  text.resize(static_cast<std::size_t>(bytes) - 2, ' ');
  text += "\"}";
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(text.data());
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return HostReply{200, {{"Content-Encoding", "gzip"}}, std::move(out)};
}

// Every way a provider's reply comes in, each a reply that would be taken but for its size:
// refused with the limit's own text, and given up as it arrives. A reply that announces a length
// past the limit is refused before its body is read at all; one that does not is read no further
// than the limit; a reply with an error status is refused for its status, its body unread.
TEST_F(MediaBoundedReplies, EveryReplyPastItsLimitIsRefusedAsItArrives) {
  REQUIRE_VAULT();
  const std::string or_path = testing::openrouter_path();
  const std::string fal = build::fal_queue_base;
  const std::string fal_path = path_of(build::fal_queue_base);
  const std::string rep = build::replicate_api_base;
  const std::string rep_path = path_of(build::replicate_api_base);
  const std::string compat = "https://" + testing::openrouter_host() + "/compat/v1";
  const std::string output_url = fal + "/files/out.png";

  const std::string fal_profile = connect("fal");
  const std::string rep_profile = connect("replicate");
  const std::string or_profile = connect("openrouter");
  const std::string compat_profile = connect("openai-compatible", compat);

  const auto submitted = [&](const std::string& profile, const char* kind, const char* model) {
    return [&, profile, kind, model] {
      const json job = ok("media_submit", submit_args(request(new_id(), profile, kind, model)));
      EXPECT_EQ(job.value("status", ""), "needs_attention");
      return job.value("message", "");
    };
  };
  // A receipt planted in "processing", then refreshed.
  const auto refreshed = [&](const std::string& profile, const char* kind, std::optional<std::string> provider_id,
                             std::optional<std::string> poll_url, std::optional<std::string> result_url) {
    return [&, profile, kind, provider_id, poll_url, result_url] {
      Job job;
      job.request = Request{new_id(), profile, kind, "owner/model", "a lighthouse", json::object()};
      job.workspace = project_.string();
      job.status = "processing";
      job.provider_id = provider_id;
      job.poll_url = poll_url;
      job.result_url = result_url;
      test::put_file(job_file(job.request.id), write_job(job).dump(2));
      const json done = ok("media_refresh", json{{"id", job.request.id}});
      EXPECT_EQ(done.value("status", ""), "needs_attention");
      return done.value("message", "");
    };
  };
  const auto models = [&](const char* kind) {
    return [&, kind] { return refused("media_models", json{{"profileId", or_profile}, {"kind", kind}}); };
  };

  const std::uint64_t over = max_provider_body + 1;
  const std::uint64_t output_over = max_output_bytes + 1;
  // What the sockets between the host and the client hold besides what the client took.
  const std::uint64_t buffered = 16 * MiB;
  const std::string too_large(provider_too_large_message);
  const std::string http_500 = "Provider returned HTTP 500; check this account's model access, balance and parameters";
  const json fal_accepted = {{"request_id", "req_1"},
                             {"status_url", fal + "/owner/model/requests/req_1/status"},
                             {"response_url", fal + "/owner/model/requests/req_1"}};
  const json images = {{"data", {{{"url", output_url}}}}};

  struct Case {
    const char* name;
    std::string path;  // where the large reply is served
    HostReply reply;
    std::function<std::string()> run;  // the message the job or command ends with
    std::string message;
    std::uint64_t most_sent;
    std::vector<std::pair<std::string, HostReply>> before{};  // replies on the way to it
  };
  const Case cases[] = {
      {"fal submission", fal_path + "/owner/model", padded(fal_accepted, over),
       submitted(fal_profile, "image", "owner/model"), too_large, buffered},
      {"Replicate submission", rep_path + "/models/owner/model/predictions", padded({{"id", "pred_1"}}, over),
       submitted(rep_profile, "video", "owner/model"), too_large, buffered},
      {"OpenRouter image submission, whose reply is the result", or_path + "/images", padded(images, over),
       submitted(or_profile, "image", "maker/img"), too_large, buffered},
      {"OpenRouter video submission", or_path + "/videos", padded({{"id", "vid_1"}}, over),
       submitted(or_profile, "video", "maker/vid"), too_large, buffered},
      {"OpenAI-compatible submission", "/compat/v1/images/generations", padded(images, over),
       submitted(compat_profile, "image", "img-1"), too_large, buffered},
      {"Replicate poll", rep_path + "/predictions/pred_2", padded({{"status", "processing"}}, over),
       refreshed(rep_profile, "image", "pred_2", rep + "/predictions/pred_2", {}), too_large, buffered},
      {"OpenRouter video poll", or_path + "/videos/vid_2", padded({{"status", "processing"}}, over),
       refreshed(or_profile, "video", "vid_2", std::string(build::openrouter_api_base) + "/videos/vid_2", {}),
       too_large, buffered},
      {"fal status", fal_path + "/owner/model/requests/req_2/status", padded({{"status", "IN_PROGRESS"}}, over),
       refreshed(fal_profile, "image", "req_2", fal + "/owner/model/requests/req_2/status",
                 fal + "/owner/model/requests/req_2"),
       too_large, buffered},
      {"fal result", fal_path + "/owner/model/requests/req_3",
       padded({{"images", {{{"url", output_url}}}}}, over),
       refreshed(fal_profile, "image", "req_3", fal + "/owner/model/requests/req_3/status",
                 fal + "/owner/model/requests/req_3"),
       too_large, buffered,
       {{fal_path + "/owner/model/requests/req_3/status", HostReply{200, {}, R"({"status":"COMPLETED"})"}}}},
      {"image catalogue", or_path + "/images/models", padded({{"data", {{{"id", "m1"}}}}}, over), models("image"),
       too_large, buffered},
      {"video catalogue", or_path + "/videos/models", padded({{"data", {{{"id", "m1"}}}}}, over), models("video"),
       too_large, buffered},
      {"output download", fal_path + "/files/out.png", testing::made_up_reply(testing::png("big"), "p", "", output_over),
       refreshed(fal_profile, "image", "req_4", fal + "/owner/model/requests/req_4/status",
                 fal + "/owner/model/requests/req_4"),
       std::string(output_too_large_message), buffered,
       {{fal_path + "/owner/model/requests/req_4/status", HostReply{200, {}, R"({"status":"COMPLETED"})"}},
        {fal_path + "/owner/model/requests/req_4", HostReply{200, {}, json{{"images", {output_url}}}.dump()}}}},
      {"OpenRouter video content", or_path + "/videos/vid_3/content",
       testing::made_up_reply(std::string("\0\0\0\x18" "ftypisom", 12), "v", "", output_over),
       refreshed(or_profile, "video", "vid_3", std::string(build::openrouter_api_base) + "/videos/vid_3", {}),
       std::string(output_too_large_message), buffered,
       {{or_path + "/videos/vid_3", HostReply{200, {}, R"({"status":"completed"})"}}}},

      // No length announced: read up to the limit and not a byte further.
      {"OpenRouter image submission, chunked", or_path + "/images", chunked(padded(images, 4 * over)),
       submitted(or_profile, "image", "maker/img"), too_large, max_provider_body + buffered},
      {"Replicate poll, chunked", rep_path + "/predictions/pred_5", chunked(padded({{"status", "processing"}}, 4 * over)),
       refreshed(rep_profile, "image", "pred_5", rep + "/predictions/pred_5", {}), too_large,
       max_provider_body + buffered},
      {"image catalogue, chunked", or_path + "/images/models", chunked(padded({{"data", {{{"id", "m1"}}}}}, 4 * over)),
       models("image"), too_large, max_provider_body + buffered},
      {"output download, chunked", fal_path + "/files/out.png",
       chunked(testing::made_up_reply(testing::png("big"), "p", "", 2 * output_over)),
       refreshed(fal_profile, "image", "req_6", fal + "/owner/model/requests/req_6/status",
                 fal + "/owner/model/requests/req_6"),
       std::string(output_too_large_message), max_output_bytes + buffered,
       {{fal_path + "/owner/model/requests/req_6/status", HostReply{200, {}, R"({"status":"COMPLETED"})"}},
        {fal_path + "/owner/model/requests/req_6", HostReply{200, {}, json{{"images", {output_url}}}.dump()}}}},

      // Compressed: the limit counts what the text is once decoded.
      {"OpenRouter image submission, gzip", or_path + "/images", gzipped(images, over),
       submitted(or_profile, "image", "maker/img"), too_large, buffered},
      {"image catalogue, gzip", or_path + "/images/models", gzipped({{"data", {{{"id", "m1"}}}}}, over),
       models("image"), too_large, buffered},

      // An error's body is never read.
      {"fal submission refused with a large body", fal_path + "/owner/model", with_status(500, padded(fal_accepted, 4 * over)),
       submitted(fal_profile, "image", "owner/model"), http_500, buffered},
      {"Replicate poll refused with a large chunked body", rep_path + "/predictions/pred_7",
       with_status(500, chunked(padded({{"status", "processing"}}, 4 * over))),
       refreshed(rep_profile, "image", "pred_7", rep + "/predictions/pred_7", {}), http_500, buffered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, reply] : c.before) host_->route(path, reply);
    host_->route(c.path, c.reply);
    const std::uint64_t sent_before = host_->body_bytes_sent(c.path);
    EXPECT_EQ(c.run(), c.message);
    const std::uint64_t sent = host_->body_bytes_sent(c.path) - sent_before;
    EXPECT_LE(sent, c.most_sent) << c.name << ": " << sent / MiB << " MiB of the reply were read";
  }

  // The limit itself is a size a reply may have.
  host_->route(or_path + "/images", padded(images, max_provider_body));
  const json job = ok("media_submit", submit_args(request(new_id(), or_profile, "image", "maker/img")));
  EXPECT_EQ(job.value("status", ""), "processing") << job.value("message", "");
}

// A reply nested four hundred arrays deep, 200 kB of text: its receipt stays small (written
// indented it took some 400 times the reply), and the project's jobs list and refresh as any.
TEST_F(MediaBoundedReplies, ADeeplyNestedReplyLeavesASmallReceipt) {
  REQUIRE_VAULT();
  std::string nested = "{\"created\":1,\"data\":[" + std::string(400, '[');
  while (nested.size() < 200'000) nested += "1,";
  nested += "1" + std::string(400, ']') + "]}";
  ASSERT_TRUE(json::accept(nested));
  host_->route(testing::openrouter_path() + "/images", HostReply{200, {}, nested});

  const std::string profile = connect("openrouter");
  const std::string id = new_id();
  const json job = ok("media_submit", submit_args(request(id, profile, "image", "maker/img")));
  EXPECT_EQ(job.value("status", ""), "processing");
  EXPECT_LT(fs::file_size(job_file(id)), 4096u) << "a receipt of " << fs::file_size(job_file(id)) << " bytes";

  const json listed = ok("media_jobs", json{{"workspace", project_.string()}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].value("status", ""), "processing");
  const json refreshed = ok("media_refresh", json{{"id", id}});
  EXPECT_EQ(refreshed.value("status", ""), "needs_attention");
  EXPECT_EQ(refreshed.value("message", ""), no_supported_output_message);
}

// Receipts written by earlier versions, indented and holding a provider's whole reply, still
// list and still give their outputs.
TEST_F(MediaBoundedReplies, OlderIndentedReceiptsHoldingAWholeReplyStillServe) {
  REQUIRE_VAULT();
  const std::string profile = connect("openrouter");
  const std::string image = testing::png("kept whole");
  Job job;
  job.request = Request{new_id(), profile, "image", "maker/img", "a lighthouse", json::object()};
  job.workspace = project_.string();
  job.status = "processing";
  job.result = json{{"created", 1},
                    {"usage", {{"deep", json::array({json::array({json::array({1, 2})})})}}},
                    {"data", {{{"b64_json", test::base64(image)}, {"revised_prompt", "a lighthouse at dusk"}}}}};
  test::put_file(job_file(job.request.id), write_job(job).dump(2));

  const json listed = ok("media_jobs", json{{"workspace", project_.string()}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].at("result").is_null());
  const json done = ok("media_refresh", json{{"id", job.request.id}});
  EXPECT_EQ(done.value("status", ""), "completed");
  ASSERT_EQ(done.at("files").size(), 1u);
  EXPECT_EQ(test::read_file(done.at("files")[0].get<std::string>()), image);
}

}  // namespace
}  // namespace qd::media
