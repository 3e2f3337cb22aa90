/*
 * Feeds JSON values to the readers and compares what they accept, the values they return and the
 * exact text of their errors, then compares writer output as text. Tables of cases drive most
 * tests, with the row's name or text in the failure message. The later tests use the fixture's
 * store on disk: they put good, bad or blocking files at the paths the store code itself reports,
 * then load through it. Those steps depend on order, because each file written stays in place for
 * the next load within the same test.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.hpp"
#include "media_byok/records.hpp"
#include "media_byok/store.hpp"
#include "support/files.hpp"

namespace qd::media {
namespace {

using testing::MediaTest;

// Already in canonical form, which the tests need: it is both the accepted row of the id table and
// the stem of a job file name.
constexpr const char* request_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* profile_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Returns a fresh, complete request on each call, so a test can add, erase or retype one key
// without changing what another case sees.
json request_object() {
  return json{{"id", request_id}, {"profileId", profile_id}, {"kind", "image"},
              {"model", "m/1"},   {"prompt", "a lighthouse"}, {"options", {{"size", "1024x1024"}}}};
}

// An accepted id is 36 characters of lower-case hex with hyphens after digits 8, 12, 16 and 20.
// Near misses are refused rather than trimmed or folded to lower case. This matters beyond
// tidiness, because job_file_path turns an id into a file name, and a text such as the last row
// would otherwise lead out of the jobs folder.
TEST(MediaIds, OnlyTheCanonicalTextPasses) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},    // upper case
      {"0f8fad5b-D9cb-469f-a165-70867728950e", false},    // one upper-case digit
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},  // braces
      {"0f8fad5bd9cb469fa16570867728950e", false},        // no hyphens
      {"0f8fad5b-d9cb-469f-a165-70867728950e ", false},   // trailing blank
      {" 0f8fad5b-d9cb-469f-a165-70867728950e", false},   // leading blank
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"0f8fad5b-d9cb-469f-a165_70867728950e", false},
      {"", false},
      {"../../etc/passwd", false},
  };
  for (const auto& c : cases) {
    auto r = check_uuid_id(c.text);
    EXPECT_EQ(r.has_value(), c.accepted) << c.text;
    if (!r) {
      EXPECT_EQ(r.error(), "Invalid request or connection ID") << c.text;
    }
  }
}

// Unlike the job, profile and receipt readers, this one refuses a key it does not know. Only
// options may be left out, and it then reads as an empty object.
TEST(MediaRecords, RequestIsReadStrictlyAndWrittenWithAllSixKeysInOrder) {
  struct Case {
    const char* name;
    json value;
    bool accepted;
    json options;
  };
  json seventh = request_object();
  seventh["extra"] = 1;
  json no_options = request_object();
  no_options.erase("options");
  json no_prompt = request_object();
  no_prompt.erase("prompt");
  json numeric_kind = request_object();
  numeric_kind["kind"] = 3;
  // The array form takes its values by position, in the same order as the written keys. The sixth
  // element becomes an object because nlohmann json reads a braced list of pairs that start with a
  // string as key and value. Seven elements are refused, just as a seventh key is.
  const json as_array = json::array({request_id, profile_id, "image", "m/1", "a lighthouse", {{"size", "1024x1024"}}});
  const json short_array = json::array({request_id, profile_id, "image", "m/1", "a lighthouse"});
  json long_array = as_array;
  long_array.push_back("seventh");
  const Case cases[] = {
      {"whole", request_object(), true, {{"size", "1024x1024"}}},
      {"a seventh key", seventh, false, nullptr},
      {"without options", no_options, true, json::object()},
      {"without prompt", no_prompt, false, nullptr},
      {"kind not text", numeric_kind, false, nullptr},
      {"array form", as_array, true, {{"size", "1024x1024"}}},
      {"array form without options", short_array, true, json::object()},
      {"array of seven", long_array, false, nullptr},
      {"a string", "request", false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.value);
    // ASSERT ends the test on a mismatch, since the lines below would otherwise read a value that
    // is not there.
    ASSERT_EQ(r.has_value(), c.accepted) << c.name << ": " << (r ? "" : r.error());
    // The nullptr options of the refused rows are never compared, because those rows stop here.
    if (!r) continue;
    EXPECT_EQ(r->id, request_id) << c.name;
    EXPECT_EQ(r->prompt, "a lighthouse") << c.name;
    EXPECT_EQ(r->options, c.options) << c.name;
  }
  EXPECT_EQ(read_request(seventh).error(),
            "unknown field `extra`, expected one of `id`, `profileId`, `kind`, `model`, `prompt`, `options`");

  // Comparing text makes key order count: model comes before prompt, and options stands last as {}
  // although the input had none.
  EXPECT_EQ(write_request(read_request(no_options).value()).dump(),
            std::string(R"({"id":")") + request_id + R"(","profileId":")" + profile_id +
                R"(","kind":"image","model":"m/1","prompt":"a lighthouse","options":{}})");
}

// A job ignores unknown keys at its own level, yet the request nested in it keeps its strict
// reading, so one extra key there refuses the whole job. Files must be present even when empty,
// while the five optional members may be either missing or null.
TEST(MediaRecords, JobKeepsItsNineKeysWithNullsForWhatIsAbsent) {
  json minimal = {{"request", request_object()}, {"workspace", "/srv/p"}, {"status", "processing"}, {"files", json::array()},
                  {"unknownLater", true}};
  auto job = read_job(minimal);
  ASSERT_TRUE(job) << job.error();
  EXPECT_FALSE(job->provider_id || job->poll_url || job->result_url || job->message || job->result);
  // The request has its own text test, so the exact comparison starts at the workspace key. All
  // absent members must appear as null rather than be dropped.
  const std::string written = write_job(*job).dump();
  EXPECT_EQ(written.substr(written.find("\"workspace\"")),
            R"("workspace":"/srv/p","status":"processing","providerId":null,"pollUrl":null,"resultUrl":null,)"
            R"("files":[],"message":null,"result":null})");
  // Searching backwards from position 0 can match only at the very start, so this checks that
  // request is the first key.
  EXPECT_EQ(written.rfind(R"({"request":{"id":)", 0), 0u) << written;

  struct Case {
    const char* name;
    json value;
    bool accepted;
  };
  json no_files = minimal;
  no_files.erase("files");
  json files_of_numbers = minimal;
  files_of_numbers["files"] = {1};
  json bad_request = minimal;
  bad_request["request"]["extra"] = 1;
  json nulls = minimal;
  for (const char* k : {"providerId", "pollUrl", "resultUrl", "message", "result"}) nulls[k] = nullptr;
  // The nine positions are request, workspace, status, providerId, pollUrl, resultUrl, files,
  // message and result. The null in sixth place leaves resultUrl absent. The shortened array among
  // the cases ends at the third place, before files, and is refused.
  const json as_array = json::array({request_object(), "/srv/p", "completed", "pid-1", "https://a.example/p", nullptr,
                                     {"/srv/p/out.png"}, nullptr, {{"data", 1}}});
  const Case cases[] = {
      {"minimal", minimal, true},
      {"without files", no_files, false},
      {"files not text", files_of_numbers, false},
      {"request with an extra key", bad_request, false},
      {"explicit nulls", nulls, true},
      {"array form", as_array, true},
      {"array form cut after status", json::array({request_object(), "/srv/p", "completed"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_job(c.value).has_value(), c.accepted) << c.name;

  auto from_array = read_job(as_array).value();
  EXPECT_EQ(from_array.provider_id, "pid-1");
  EXPECT_EQ(from_array.files, std::vector<std::string>{"/srv/p/out.png"});
  EXPECT_EQ(from_array.result, json({{"data", 1}}));
  // The job came from the array form, but write_job emits the object form, so equality here shows
  // that both forms carry the same data.
  EXPECT_EQ(read_job(write_job(from_array)).value(), from_array);
}

// An unknown key such as colour is dropped, so the object and the four-element array give equal
// profiles. Leaving out baseUrl is still a failure.
TEST(MediaRecords, ProfilesAndReceiptsReadInBothFormsAndIgnoreUnknownKeys) {
  auto p = read_profile(json{{"id", profile_id}, {"label", "Mine"}, {"provider", "fal"}, {"baseUrl", "https://q.example"},
                             {"colour", "blue"}});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(read_profile(json::array({profile_id, "Mine", "fal", "https://q.example"})).value(), *p);
  EXPECT_FALSE(read_profile(json{{"id", profile_id}, {"label", "Mine"}, {"provider", "fal"}}));
  EXPECT_EQ(write_profile(*p).dump(),
            std::string(R"({"id":")") + profile_id + R"(","label":"Mine","provider":"fal","baseUrl":"https://q.example"})");

  // The missing provider is written as null and the empty list as [], so a receipt has the same
  // five keys whatever it holds.
  MediaResultReceipt r{request_id, "failed", std::nullopt, {}, "why"};
  EXPECT_EQ(write_result_receipt(r).dump(),
            std::string(R"({"id":")") + request_id + R"(","status":"failed","provider":null,"files":[],"message":"why"})");
  EXPECT_EQ(read_result_receipt(json::array({request_id, "failed", nullptr, json::array(), "why"})).value(), r);
}

// A connections file that does not exist means an empty list, not an error. A file that exists but
// does not hold a list of whole profiles is an error, with one message for all such causes.
TEST_F(MediaTest, ConnectionsFileMissingEmptyOrMalformed) {
  ASSERT_TRUE(ensure_media_store_dirs());
  EXPECT_TRUE(std::filesystem::is_directory(store_dir() / "jobs"));
  EXPECT_EQ(load_profiles().value(), std::vector<Profile>{});

  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  // The last row has all four profile keys, so the repeated id alone is what makes it invalid.
  const Case cases[] = {
      {"empty file", "", "Media connections file is invalid"},
      {"an object", "{}", "Media connections file is invalid"},
      {"a profile without baseUrl", R"([{"id":"x","label":"l","provider":"fal"}])", "Media connections file is invalid"},
      {"a key twice", R"([{"id":"x","id":"y","label":"l","provider":"fal","baseUrl":"b"}])",
       "Media connections file is invalid"},
  };
  for (const auto& c : cases) {
    test::write_file(profiles_file(), c.text);
    auto r = load_profiles();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
  // Replaces the last malformed text and shows that the array form of a profile is also accepted
  // from disk.
  test::write_file(profiles_file(), R"([["a","b","fal","https://q.example"]])");
  EXPECT_EQ(load_profiles().value().at(0).provider, "fal");

  // A folder at the file's path exists but cannot be read as a file, which gives a message
  // different from that for bad contents. The file has to go first, as a folder cannot be created
  // over it.
  std::filesystem::remove(profiles_file());
  std::filesystem::create_directory(profiles_file());
  EXPECT_EQ(load_profiles().error(), "Could not read media connections");
}

// Three failures stay distinct: an id that is not canonical, a job with no file, and a file that
// is not a job. The path is worked out from the id alone, before any such file exists.
TEST_F(MediaTest, JobFilesAreNamedByCanonicalIdsOnly) {
  EXPECT_EQ(job_file_path("0F8FAD5B-D9CB-469F-A165-70867728950E").error(), "Invalid request or connection ID");
  EXPECT_EQ(job_file_path(request_id).value(), store_dir() / "jobs" / (std::string(request_id) + ".json"));
  EXPECT_EQ(load_job(request_id).error(), "Media job was not found");
  // This text is valid JSON but lacks the required members, so the record reader refuses it rather
  // than the parser.
  test::put_file(store_dir() / "jobs" / (std::string(request_id) + ".json"), R"({"request":{}})");
  EXPECT_EQ(load_job(request_id).error(), "Media job record is invalid");
}

}  // namespace
}  // namespace qd::media

namespace qd::media {
namespace {

// A plain file where the parent folder should be makes creating the store impossible. No
// connection is planted, so the shared message also shows that the folder is tried before the
// profile is looked up.
TEST_F(MediaTest, AStoreFolderThatCannotBeMadeFailsEveryStoreCommand) {
  test::put_file(store_dir().parent_path(), "a file where the app's config folder belongs");
  EXPECT_EQ(refused("media_profiles"), "Could not create media settings");
  EXPECT_EQ(refused("media_models", {{"profileId", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}, {"kind", "image"}}),
            "Could not create media settings");
  EXPECT_EQ(refused("media_disconnect", {{"id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}}),
            "Could not create media settings");
  // The failure must come before any provider traffic, including for media_models, which otherwise
  // asks the provider for its list.
  EXPECT_EQ(fake_->request_count(), 0u);
}

}  // namespace
}  // namespace qd::media
