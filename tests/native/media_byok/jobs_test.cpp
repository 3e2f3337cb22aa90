/*
 * Runs the media job commands against fakes of each provider and checks the replies, the receipts
 * in the store, the copies in the project and the saved output files. The fixture starts the fakes
 * and registers their routes before the shared SetUp, since the commands take their network
 * options there. A test then either makes a connection and submits through the commands, or plants
 * a receipt to begin at a later stage, and refreshes it; a refresh polls, fetches or saves as the
 * receipt requires. Gated replies hold a call midway, so that a test can act while a job is
 * running.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "build_config.hpp"
#include "core/https_url.hpp"
#include "fixture.hpp"
#include "media_byok/adapters.hpp"
#include "media_byok/jobs.hpp"
#include "media_byok/outputs.hpp"
#include "media_byok/provider_http.hpp"
#include "media_byok/store.hpp"
#include "result_host.hpp"
#include "support/encodings.hpp"
#include "support/files.hpp"

namespace qd::media {
namespace {

namespace fs = std::filesystem;
using testing::HostReply;
using testing::MediaTest;
using testing::ResultHost;
using testing::png;
using test::base64;
using test::sha256_hex;

constexpr const char* results_name = "results-a.example";

using testing::host_of;
using testing::path_of;

test::FakeReply json_reply(const json& body, int status = 200) {
  return test::FakeReply{status, {{"Content-Type", "application/json"}}, body.dump()};
}

// Answers 401 unless the request carries exactly the expected Authorization.
test::FakeHttps::Handler authed(std::string expected, std::function<test::FakeReply(const test::LoggedRequest&)> next) {
  // The handler owns both captures because it is called long after this function has returned. A
  // request without the header is answered 401 like one with a wrong key.
  return [expected = std::move(expected), next = std::move(next)](const test::LoggedRequest& r) {
    if (r.header("Authorization") != expected) return json_reply(json{{"error", "unauthorized"}}, 401);
    return next(r);
  };
}

// The replies of a status URL, one per poll; the last one repeats.
auto in_turn(std::vector<json> replies) {
  // The counter is shared, so copies of the handler advance the same sequence, and atomic, so
  // requests served on different threads each take a turn of their own.
  auto calls = std::make_shared<std::atomic<std::size_t>>(0);
  return [replies = std::move(replies), calls](const test::LoggedRequest&) {
    // With three replies, calls 0, 1, 2 and 3 give indexes 0, 1, 2 and 2. The list must hold at
    // least one reply, or size() - 1 would wrap round.
    const std::size_t i = std::min(calls->fetch_add(1), replies.size() - 1);
    return json_reply(replies[i]);
  };
}

// The fakes of every adapter, each on its configured host (the "openai-compatible" one on
// 127.0.0.1, as a user's own server would be), and the host of the finished outputs.
class MediaJobs : public MediaTest {
 protected:
  // The order matters: the fakes must be listening before their ports can be written into the
  // routes, and the routes must be complete before MediaTest::SetUp copies them into the options
  // the commands receive.
  void SetUp() override {
    const auto start = [](std::vector<std::string> names) {
      auto fake = test::FakeHttps::start(testing::trusted_ca().issue(names).value());
      EXPECT_TRUE(fake) << fake.error();
      return fake ? std::move(*fake) : nullptr;
    };
    fal_ = start({host_of(build::fal_queue_base)});
    replicate_ = start({host_of(build::replicate_api_base)});
    images_ = start({"localhost"});
    auto results = ResultHost::start(testing::trusted_ca().issue({results_name}).value());
    // Fatal, because the next lines read the ports through these pointers.
    ASSERT_TRUE(fal_ && replicate_ && images_ && results);
    results_ = std::move(*results);
    extra_connect_to_ = {host_of(build::fal_queue_base) + ":443:127.0.0.1:" + std::to_string(fal_->port()),
                         host_of(build::replicate_api_base) + ":443:127.0.0.1:" + std::to_string(replicate_->port()),
                         results_->connect_to(results_name)};
    MediaTest::SetUp();
    // The canonical form lets tests compare their paths as text with those in replies and
    // receipts, even if the temporary root is reached through a link. It comes after the shared
    // SetUp has succeeded or recorded its failure.
    project_ = fs::canonical(env_.root()) / "project";
    fs::create_directories(project_);
  }

  std::string results_url(const std::string& path) const { return std::string("https://") + results_name + path; }
  // The port is in the address itself, so this fake needs no entry among the routes, unlike those
  // reached under a provider's host name.
  std::string images_base() const { return fmt::format("https://127.0.0.1:{}/v1", images_->port()); }

  // A connection made through media_connect; its id.
  std::string connect(const std::string& provider, const std::string& key) {
    // The base address is sent only for the "openai-compatible" provider; for the others it is
    // empty and the build's fixed base applies. If the call fails, ok returns null and value()
    // throws here, which ends the test.
    const json made = ok("media_connect", json{{"label", provider},
                                              {"provider", provider},
                                              {"baseUrl", provider == "openai-compatible" ? images_base() : ""},
                                              {"apiKey", key}});
    return made.value("id", "");
  }

  // Builds the request as the commands take it. The prompt is the same in each, so a test can look
  // for "a lighthouse" in what the provider received.
  json request(const std::string& id, const std::string& profile, const std::string& kind, const std::string& model,
               json options = json::object()) const {
    return json{{"id", id}, {"profileId", profile}, {"kind", kind}, {"model", model}, {"prompt", "a lighthouse"},
                {"options", std::move(options)}};
  }
  // An empty workspace stands for the fixture's project. The call must succeed, which does not
  // mean that the provider accepted: a refusal is reported in the status of the returned job.
  json submit(const json& req, const fs::path& workspace = {}) {
    return ok("media_submit", json{{"workspace", (workspace.empty() ? project_ : workspace).string()}, {"request", req}});
  }
  // The store's receipt is the full record, holding the request and a pending result;
  // project_receipt is the shorter copy inside the project.
  fs::path job_file(const std::string& id) const { return store_dir() / "jobs" / (id + ".json"); }
  fs::path project_receipt(const std::string& id) const {
    return project_ / ".quelmaris" / "media-results" / (id + ".json");
  }
  fs::path output_dir(const std::string& id) const { return project_ / ".quelmaris" / "media-output" / id; }
  json stored_job(const std::string& id) const { return json::parse(test::read_file(job_file(id))); }
  // A receipt written as a crash or an earlier run would leave it.
  void plant_job(const Job& job) { test::put_file(job_file(job.request.id), write_job(job).dump(2)); }

  // The counter is static, so ids stay distinct across the tests of one process as well as within
  // one. The first ends in 000000000100, the next in 000000000101, and each has the same length,
  // which the size arithmetic of the request test relies on.
  std::string new_id() const {
    static std::atomic<int> n{0};
    return fmt::format("5e6f7a8b-9c0d-4e1f-8a2b-{:012x}", 0x100 + n.fetch_add(1));
  }

  std::unique_ptr<test::FakeHttps> fal_, replicate_, images_;
  std::unique_ptr<ResultHost> results_;
  fs::path project_;
};

// Each row of the table goes through the same steps: connect, submit, check the body sent, refresh
// until completed, then compare files and receipts. The routes are set up first for all rows, and
// each demands its own key, so a key sent to the wrong provider ends in a 401 and a wrong status.
TEST_F(MediaJobs, EachAdapterRunsFromSubmissionToSavedOutputs) {
  REQUIRE_VAULT();
  const std::string fal_path = path_of(build::fal_queue_base);
  const std::string rep_path = path_of(build::replicate_api_base);
  const std::string or_path = testing::openrouter_path();
  const std::string fal_base = build::fal_queue_base;
  const std::string inline_png = png("inline"), fal_png = png("fal"), rep_png = png("replicate"), or_png = png("or");
  // The length is given because the text begins with zero bytes: 4 size bytes and 8 letters make
  // 12. The literal is split so that the "f" of "ftyp" is not read as a further digit of the \x18
  // escape.
  const std::string video = std::string("\0\0\0\x18" "ftypisom", 12) + "frames";
  results_->route("/fal.png", HostReply{200, {}, fal_png});
  results_->route("/rep.png", HostReply{200, {}, rep_png});
  results_->route("/or.png", HostReply{200, {}, or_png});
  results_->route("/video.mp4", HostReply{200, {}, video});

  fal_->route(fal_path + "/fal-ai/flux/schnell", authed("Key sk-fal", [&](const test::LoggedRequest&) {
                return json_reply(json{{"request_id", "req_fal"},
                                       {"status_url", fal_base + "/fal-ai/flux/requests/req_fal/status"},
                                       {"response_url", fal_base + "/fal-ai/flux/requests/req_fal"}});
              }));
  // One refresh makes one poll. The first two replies leave the job processing; the third lets the
  // same refresh go on to the response address, download the image and complete.
  fal_->route(fal_path + "/fal-ai/flux/requests/req_fal/status",
              authed("Key sk-fal", in_turn({json{{"status", "IN_QUEUE"}}, json{{"status", "IN_PROGRESS"}},
                                            json{{"status", "COMPLETED"}}})));
  fal_->route(fal_path + "/fal-ai/flux/requests/req_fal", authed("Key sk-fal", [&](const test::LoggedRequest&) {
                return json_reply(json{{"images", {{{"url", results_url("/fal.png")}}}}});
              }));
  replicate_->route(rep_path + "/models/owner/model/predictions", authed("Bearer sk-rep", [](const test::LoggedRequest&) {
                      return json_reply(json{{"id", "pred_1"}, {"status", "starting"}});
                    }));
  // Here the last poll carries the output itself, so no separate response address is needed. The
  // null error in each reply must not count as a failure.
  replicate_->route(rep_path + "/predictions/pred_1",
                    authed("Bearer sk-rep", in_turn({json{{"status", "starting"}, {"error", nullptr}},
                                                     json{{"status", "processing"}, {"error", nullptr}},
                                                     json{{"status", "succeeded"}, {"error", nullptr},
                                                          {"output", {results_url("/rep.png")}}}})));
  // The reply lists the URL first and the inline image second, yet the table expects the inline
  // one as file 1 and the downloaded one as file 2.
  fake_->route(or_path + "/images", authed("Bearer sk-or", [&](const test::LoggedRequest&) {
                 return json_reply(json{{"data", {{{"url", results_url("/or.png")}}, {{"b64_json", base64(inline_png)}}}}});
               }));
  fake_->route(or_path + "/videos", authed("Bearer sk-or", [](const test::LoggedRequest&) {
                 return json_reply(json{{"id", "vid_1"}, {"status", "pending"}});
               }));
  // The completed status names no output; the bytes come from the content address below, which
  // redirects to the results host.
  fake_->route(or_path + "/videos/vid_1",
               authed("Bearer sk-or", in_turn({json{{"status", "pending"}}, json{{"status", "completed"}}})));
  fake_->route(or_path + "/videos/vid_1/content", authed("Bearer sk-or", [&](const test::LoggedRequest&) {
                 return test::FakeReply{302, {{"Location", results_url("/video.mp4")}}, ""};
               }));
  images_->route("/v1/images/generations", authed("Bearer sk-img", [&](const test::LoggedRequest&) {
                   return json_reply(json{{"created", 1}, {"data", {{{"b64_json", base64(inline_png)}}}}});
                 }));

  // A row with n statuses makes n - 1 refreshes, since the first status belongs to the submission.
  struct Case {
    std::string provider;
    std::string key;
    std::string kind;
    std::string model;
    std::vector<std::string> statuses;  // after the submission, then after each refresh
    std::vector<std::pair<std::string, std::string>> outputs;  // bytes and extension, in file order
    test::FakeHttps* fake;
    std::string submit_path;
  };
  // The two image rows answered by the submission reply itself still start as "processing": the
  // submission stores the result and the first refresh saves the files. The queued ones need a
  // refresh for each poll reply.
  const Case cases[] = {
      {"fal", "sk-fal", "image", "fal-ai/flux/schnell", {"processing", "processing", "processing", "completed"},
       {{fal_png, "png"}}, fal_.get(), fal_path + "/fal-ai/flux/schnell"},
      {"replicate", "sk-rep", "image", "owner/model", {"processing", "processing", "processing", "completed"},
       {{rep_png, "png"}}, replicate_.get(), rep_path + "/models/owner/model/predictions"},
      {"openrouter", "sk-or", "image", "maker/img", {"processing", "completed"}, {{inline_png, "png"}, {or_png, "png"}},
       fake_.get(), or_path + "/images"},
      {"openrouter", "sk-or", "video", "maker/vid", {"processing", "processing", "completed"}, {{video, "mp4"}},
       fake_.get(), or_path + "/videos"},
      {"openai-compatible", "sk-img", "image", "gpt-image", {"processing", "completed"}, {{inline_png, "png"}},
       images_.get(), "/v1/images/generations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.kind);
    const std::string profile = connect(c.provider, c.key);
    ASSERT_FALSE(profile.empty());
    const std::string id = new_id();
    // The options carry a prompt of their own to show that the request's prompt wins, and a seed
    // to show that other options reach the provider unchanged.
    const json submitted = submit(request(id, profile, c.kind, c.model, json{{"prompt", "ignored"}, {"seed", 3}}));
    EXPECT_EQ(submitted.value("status", ""), c.statuses[0]);
    EXPECT_TRUE(submitted.at("result").is_null());

    // The body as the provider saw it: the prompt replaced, options kept.
    std::optional<test::LoggedRequest> post;
    // The path is compared as well as the method, because the OpenRouter fake serves both the
    // image and the video row and its log holds the requests of both.
    for (const auto& r : c.fake->requests())
      if (r.method == "POST" && r.target == c.submit_path) post = r;
    ASSERT_TRUE(post);
    const json body = json::parse(post->body);
    // Replicate takes the parameters one level down, under "input"; the other providers take them
    // at the top of the body.
    const json& input = c.provider == "replicate" ? body.at("input") : body;
    EXPECT_EQ(input.at("prompt"), "a lighthouse");
    EXPECT_EQ(input.at("seed"), 3);

    json job = submitted;
    // The result is null in every answer, including those given while a result is pending, so the
    // caller is not sent the provider's raw reply.
    for (std::size_t i = 1; i < c.statuses.size(); ++i) {
      job = ok("media_refresh", json{{"id", id}});
      EXPECT_EQ(job.value("status", ""), c.statuses[i]) << "refresh " << i << ": " << job.dump();
      EXPECT_TRUE(job.at("result").is_null());
    }
    // The number in a file name is the count so far plus one, so the first output is file 1. The
    // digest is taken from the expected bytes, which ties the name to the content.
    std::vector<std::string> expected;
    for (const auto& [bytes, ext] : c.outputs)
      expected.push_back(
          (output_dir(id) / output_file_name(expected.size() + 1, sha256_hex(bytes), ext)).string());
    EXPECT_EQ(job.at("files"), json(expected));
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(test::read_file(expected[i]), c.outputs[i].first);

    // Once the files are saved the receipt itself drops the result too; until then it keeps it for
    // another attempt.
    const json stored = stored_job(id);
    EXPECT_EQ(stored.value("status", ""), "completed");
    EXPECT_TRUE(stored.at("result").is_null());
    // In the project's copy "provider" holds the provider's id for the job, such as "pred_1", not
    // the name of the provider.
    const json receipt = json::parse(test::read_file(project_receipt(id)));
    EXPECT_EQ(receipt.at("status"), "completed");
    EXPECT_EQ(receipt.at("files"), json(expected));
    EXPECT_EQ(receipt.at("provider"), stored.at("providerId"));
  }
  // The video content was asked for with the key, the host it redirected to without it.
  for (const auto& r : results_->requests()) EXPECT_EQ(r.authorization, std::nullopt) << r.path;
}

// The command succeeds even though the provider says no: the refusal becomes the job's status and
// message, and the receipt stays. The stored key differs from the one the route demands, so the
// submission meets a 401.
TEST_F(MediaJobs, ASubmissionTheProviderRefusesIsAJobNeedingAttention) {
  REQUIRE_VAULT();
  const std::string profile = connect("fal", "sk-wrong");
  fal_->route(path_of(build::fal_queue_base) + "/owner/model",
              authed("Key sk-right", [](const test::LoggedRequest&) { return json_reply(json::object()); }));
  const std::string id = new_id();
  const json job = submit(request(id, profile, "image", "owner/model"));
  EXPECT_EQ(job.value("status", ""), "needs_attention");
  EXPECT_EQ(job.value("message", ""), "Provider returned HTTP 401; check this account's model access, balance and parameters");
  EXPECT_EQ(stored_job(id).value("status", ""), "needs_attention");

  // A redirect on submission is the reply itself, never followed.
  const std::string other = new_id();
  fal_->route(path_of(build::fal_queue_base) + "/owner/moved",
              test::FakeReply{302, {{"Location", std::string(build::fal_queue_base) + "/elsewhere"}}, ""});
  // The redirect's empty body is read as the provider's answer, and since it is not JSON the job
  // gets that message. The loop below confirms that the target was not requested.
  const json moved = submit(request(other, profile, "image", "owner/moved"));
  EXPECT_EQ(moved.value("status", ""), "needs_attention");
  EXPECT_EQ(moved.value("message", ""), invalid_provider_json_message);
  for (const auto& r : fal_->requests()) EXPECT_NE(r.target, path_of(build::fal_queue_base) + "/elsewhere");

  // Either way the request id is spent.
  EXPECT_EQ(refused("media_submit", json{{"workspace", project_.string()}, {"request", request(id, profile, "image", "owner/model")}}),
            already_has_job_message);
}

// Holds the first submission inside the provider's reply and sends the same request again during
// and after it. The two refusals differ: while the first runs the id is busy, afterwards it has a
// job.
TEST_F(MediaJobs, OneRequestIdIsSubmittedOnceWhateverTheCallsAtTheSameTime) {
  REQUIRE_VAULT();
  const std::string profile = connect("fal", "sk-fal");
  const std::string base = build::fal_queue_base;
  fal_->route(path_of(build::fal_queue_base) + "/owner/model", [&](const test::LoggedRequest&) {
    test::FakeReply r = json_reply(json{{"request_id", "req_9"},
                                        {"status_url", base + "/owner/model/requests/req_9/status"},
                                        {"response_url", base + "/owner/model/requests/req_9"}});
    // The request is already in the fake's log at this point, but its reply waits until the test
    // releases "submit".
    r.gate = "submit";
    return r;
  });
  const std::string id = new_id();
  const json args{{"workspace", project_.string()}, {"request", request(id, profile, "image", "owner/model")}};
  // Runs on a thread of its own because the call does not return until the gate is opened below.
  auto first = std::async(std::launch::async, [&] { return call("media_submit", args); });
  // Without this wait the second call might arrive first and become the one that submits.
  ASSERT_TRUE(fal_->wait_held("submit", std::chrono::seconds(10)));

  EXPECT_EQ(refused("media_submit", args), already_processing_message);
  EXPECT_EQ(refused("media_refresh", json{{"id", id}}), already_processing_message);
  // Listed while it runs: submitting, not interrupted.
  const json listed = ok("media_jobs", json{{"workspace", project_.string()}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].value("status", ""), "submitting");

  fal_->release("submit");
  Reply done = first.get();
  ASSERT_TRUE(done.ok) << done.message;
  EXPECT_EQ(json::parse(done.json_text).value("status", ""), "processing");
  EXPECT_EQ(refused("media_submit", args), already_has_job_message);
  // Adding the comparison adds 1 for a POST and 0 otherwise. The total of 1 shows that neither
  // refused call reached the provider, where a second submission would be a second job.
  std::size_t posts = 0;
  for (const auto& r : fal_->requests()) posts += r.method == "POST";
  EXPECT_EQ(posts, 1u);
}

// A receipt left at "submitting" with no call behind it cannot be resumed: it holds no provider id
// and no address to poll. Listing reports this without saving it, while a refresh writes it down.
TEST_F(MediaJobs, AnInterruptedSubmissionListsAsSuchAndRefreshesToTheMissingReceiptText) {
  REQUIRE_VAULT();
  const std::string profile = connect("fal", "sk-fal");
  Job job;
  job.request = Request{new_id(), profile, "image", "owner/model", "a lighthouse", json::object()};
  job.workspace = project_.string();
  job.status = "submitting";
  plant_job(job);

  const json listed = ok("media_jobs", json{{"workspace", project_.string()}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].value("status", ""), "needs_attention");
  EXPECT_EQ(listed[0].value("message", ""), interrupted_message);
  // The file still says "submitting": the changed status above exists only in the listing's
  // answer.
  EXPECT_EQ(stored_job(job.request.id).value("status", ""), "submitting");

  const json refreshed = ok("media_refresh", json{{"id", job.request.id}});
  EXPECT_EQ(refreshed.value("status", ""), "needs_attention");
  EXPECT_EQ(refreshed.value("message", ""), receipt_unavailable_message);
  EXPECT_EQ(stored_job(job.request.id).value("message", ""), receipt_unavailable_message);
  // With nothing to ask about, the refresh must not contact the provider, and above all must not
  // submit the request again.
  EXPECT_EQ(fal_->request_count(), 0u);
}

// Needs no keyring, because a final job is answered before any key is looked up: the connection
// named here does not exist, and the refresh still succeeds.
TEST_F(MediaJobs, FinalJobsRefreshUnchangedWithoutAnyCall) {
  for (const char* status : {"completed", "failed"}) {
    Job job;
    // A connection that no longer exists.
    job.request = Request{new_id(), "7f0e1d2c-3b4a-4958-8776-655443322110", "image", "owner/model", "x", json::object()};
    job.workspace = project_.string();
    job.status = status;
    job.provider_id = "req_1";
    // A usable address is filled in on purpose, so that the zero count at the end shows a poll was
    // left out by choice and not for want of an address.
    job.poll_url = std::string(build::fal_queue_base) + "/owner/model/requests/req_1/status";
    job.files = {(project_ / "a.png").string()};
    job.message = std::string(status) == "failed" ? std::optional<std::string>("it failed") : std::nullopt;
    plant_job(job);
    const std::string before = test::read_file(job_file(job.request.id));
    Reply r = call("media_refresh", json{{"id", job.request.id}});
    ASSERT_TRUE(r.ok) << r.message;
    // Compared as text, so the order of the fields counts as well as their values. The file on
    // disk is compared separately because it is indented.
    EXPECT_EQ(r.json_text, write_job(job).dump());
    EXPECT_EQ(test::read_file(job_file(job.request.id)), before);
  }
  EXPECT_EQ(fal_->request_count() + fake_->request_count() + replicate_->request_count(), 0u);
}

// Saving the provider's result before downloading lets a later refresh start at the download. The
// status route would answer again if asked, so the request count is what shows that it was not.
TEST_F(MediaJobs, AFailedDownloadIsRepeatedFromTheStoredResultWithoutPolling) {
  REQUIRE_VAULT();
  const std::string profile = connect("fal", "sk-fal");
  const std::string base = build::fal_queue_base;
  const std::string fal_path = path_of(build::fal_queue_base);
  fal_->route(fal_path + "/owner/model", [&](const test::LoggedRequest&) {
    return json_reply(json{{"request_id", "req_d"},
                           {"status_url", base + "/owner/model/requests/req_d/status"},
                           {"response_url", base + "/owner/model/requests/req_d"}});
  });
  fal_->route(fal_path + "/owner/model/requests/req_d/status", json_reply(json{{"status", "COMPLETED"}}));
  fal_->route(fal_path + "/owner/model/requests/req_d", json_reply(json{{"video", {{"url", results_url("/late.png")}}}}));
  results_->route("/late.png", HostReply{404, {}, "not yet"});

  const std::string id = new_id();
  submit(request(id, profile, "video", "owner/model"));
  // This one refresh polls, reads "COMPLETED", fetches the response and then fails on the
  // download.
  const json failed = ok("media_refresh", json{{"id", id}});
  EXPECT_EQ(failed.value("status", ""), "needs_attention");
  EXPECT_EQ(failed.value("message", ""), "Provider returned HTTP 404; check this account's model access, balance and parameters");
  // The answer hides the stored result while the receipt keeps it; the next refresh depends on
  // that copy.
  EXPECT_TRUE(failed.at("result").is_null());
  EXPECT_FALSE(stored_job(id).at("result").is_null());
  // Covers the submission, the status and the response; the second refresh must add nothing to it.
  const std::size_t polls = fal_->request_count();

  // Replaces the 404 route, so the same address now delivers the file.
  results_->route("/late.png", HostReply{200, {}, png("late")});
  const json done = ok("media_refresh", json{{"id", id}});
  EXPECT_EQ(done.value("status", ""), "completed");
  EXPECT_EQ(done.at("files").size(), 1u);
  EXPECT_EQ(fal_->request_count(), polls);
  // The result has served its purpose once the files are saved, and completion clears it.
  EXPECT_TRUE(stored_job(id).at("result").is_null());
}

// The project's copy of a receipt (the file the agent reads) that could not be written when the
// job completed: the refresh says which file failed and why, and every later refresh writes the
// copy again until it says what the receipt says; a copy that already does is left alone.
TEST_F(MediaJobs, TheProjectsReceiptIsWrittenAgainUntilItMatches) {
  REQUIRE_VAULT();
  // An image the provider answered inline: the refresh saves it and the job completes without
  // any call, so only the final save meets the copy's failure.
  const std::string profile = connect("openrouter", "sk-or");
  const std::string image = png("repaired");
  Job job;
  const std::string id = new_id();
  job.request = Request{id, profile, "image", "maker/img", "a lighthouse", json::object()};
  job.workspace = project_.string();
  job.status = "processing";
  // The planted receipt has a result but no poll address, which puts the job at the saving stage
  // straight away.
  job.result = json{{"data", {{{"b64_json", base64(image)}}}}};
  plant_job(job);

  // A folder where the copy goes: the rename over it fails.
  fs::create_directories(project_receipt(id) / "in the way");
  EXPECT_EQ(refused("media_refresh", json{{"id", id}}),
            "Could not write the project's media receipt .quelmaris/media-results/" + id + ".json: Is a directory");
  // The command fails, yet the store's receipt already says completed and the image is on disk:
  // the main receipt does not wait for the project's copy.
  const json stored = stored_job(id);
  EXPECT_EQ(stored.value("status", ""), "completed");
  ASSERT_EQ(stored.at("files").size(), 1u);
  EXPECT_EQ(test::read_file(stored.at("files")[0].get<std::string>()), image);
  // Reads the receipt again on each call, so the copy is compared with what the store holds at
  // that moment. The names differ between the two: "providerId" in the store is "provider" in the
  // copy.
  const auto expected_copy = [&] {
    const json s = stored_job(id);
    return json{{"id", id}, {"status", s.at("status")}, {"provider", s.at("providerId")}, {"files", s.at("files")},
                {"message", s.at("message")}};
  };
  // Still in the way: the same answer, and the receipt as it was.
  EXPECT_EQ(refused("media_refresh", json{{"id", id}}),
            "Could not write the project's media receipt .quelmaris/media-results/" + id + ".json: Is a directory");
  // With the folder gone, a refresh of the completed job has only the copy left to write.
  fs::remove_all(project_receipt(id));
  EXPECT_EQ(ok("media_refresh", json{{"id", id}}).value("status", ""), "completed");
  EXPECT_EQ(json::parse(test::read_file(project_receipt(id))), expected_copy());

  // A copy edited since is written again; one that matches is not touched.
  test::put_file(project_receipt(id), R"({"id": "x", "status": "processing"})");
  EXPECT_EQ(ok("media_refresh", json{{"id", id}}).value("status", ""), "completed");
  EXPECT_EQ(json::parse(test::read_file(project_receipt(id))), expected_copy());
  // A copy replaced by rename gets a new inode even if its text is the same, so comparing inodes
  // shows a needless write that comparing contents would miss.
  const auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(project_receipt(id).c_str(), &st), 0);
    return st.st_ino;
  };
  const auto before = inode();
  EXPECT_EQ(ok("media_refresh", json{{"id", id}}).value("status", ""), "completed");
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(fake_->request_count(), 0u) << "a completed job is never asked about again";

  // A failed job's copy is mended the same way.
  Job failed = job;
  // Needs an id of its own, as the first job's receipt and copy already exist under the other one.
  failed.request.id = new_id();
  failed.status = "failed";
  failed.message = std::string(provider_failed_message);
  plant_job(failed);
  // No copy exists yet for this id, so a missing copy is treated like one that differs. The status
  // stays "failed", although the receipt still carries a result that could be saved.
  EXPECT_EQ(ok("media_refresh", json{{"id", failed.request.id}}).value("status", ""), "failed");
  const json copy = json::parse(test::read_file(project_receipt(failed.request.id)));
  EXPECT_EQ(copy.at("status"), "failed");
  EXPECT_EQ(copy.at("message"), provider_failed_message);
}

// The project's media folders change while an output is still arriving (the provider's host holds
// it): the folder is never written through a link, and a job whose files did not all land in
// the job's own output folder is never recorded as completed.
TEST_F(MediaJobs, MediaFoldersSwappedDuringADownloadAreNeverWrittenThroughNorReportedDone) {
  REQUIRE_VAULT();
  const std::string profile = connect("openrouter", "sk-or");
  // The outputs come from the OpenRouter fake instead of the results host because this test needs
  // a reply it can hold with a gate.
  const std::string host = "https://" + testing::openrouter_host();
  const std::string first = png("first"), second = png("second");
  const fs::path outside = fs::canonical(env_.root()) / "outside";
  // Each case swaps a folder while the second download is held, names the message expected for it,
  // and can put the folders back so that the same job may finish.
  struct Case {
    const char* name;
    // Done while the second output is held: what has taken the place of a folder.
    std::function<void(const std::string& id)> swap;
    std::function<void(const std::string& id)> restore;
    std::string_view message;
  };
  // The first case puts a link where a parent folder was; the second puts a real but different
  // folder at the same path. A check for links alone would miss the second.
  const Case cases[] = {
      {".quelmaris moved aside, a link to a folder outside in its place",
       [&](const std::string& id) {
         fs::rename(project_ / ".quelmaris", project_ / "moved-aside");
         // The whole path is made ready behind the link, so a write that followed it would succeed
         // and leave a file to be found, instead of failing for want of a folder.
         fs::create_directories(outside / "media-output" / id);
         fs::create_directory_symlink(outside, project_ / ".quelmaris");
       },
       [&](const std::string&) {
         fs::remove(project_ / ".quelmaris");
         fs::rename(project_ / "moved-aside", project_ / ".quelmaris");
       },
       media_link_message},
      {"the job's output folder moved aside, a new one in its place",
       [&](const std::string& id) {
         // The new folder has the right name but not what was saved in the old one, so a receipt
         // listing both files under this path could be wrong.
         fs::rename(output_dir(id), project_ / "moved-aside");
         fs::create_directories(output_dir(id));
       },
       [&](const std::string& id) {
         fs::remove_all(output_dir(id));
         fs::rename(project_ / "moved-aside", output_dir(id));
       },
       media_dir_moved_message},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    // Gate and paths carry the case number, such as "held-0" and "/out/0/2.png", so that one case
    // cannot meet the routes or the gate of another.
    const std::string gate = fmt::format("held-{}", k);
    const std::string first_path = fmt::format("/out/{}/1.png", k), second_path = fmt::format("/out/{}/2.png", k);
    fake_->route(first_path, test::FakeReply{200, {{"Content-Type", "image/png"}}, first});
    test::FakeReply held{200, {{"Content-Type", "image/png"}}, second};
    held.gate = gate;
    fake_->route(second_path, held);

    Job job;
    const std::string id = new_id();
    job.request = Request{id, profile, "image", "maker/img", "a lighthouse", json::object()};
    job.workspace = project_.string();
    job.status = "processing";
    job.result = json{{"data", {{{"url", host + first_path}}, {{"url", host + second_path}}}}};
    plant_job(job);

    // The refresh blocks on the held output, so it needs a thread of its own while the test swaps
    // the folders.
    auto pending = std::async(std::launch::async, [&] { return call("media_refresh", json{{"id", id}}); });
    // The swap has to fall after the download has begun; made earlier, it would only test the
    // checks at the start of the refresh.
    ASSERT_TRUE(fake_->wait_held(gate, std::chrono::seconds(20)));
    c.swap(id);
    fake_->release(gate);
    const Reply r = pending.get();

    // Through a link the receipt's project copy cannot be written either, which fails the command.
    const json message(std::string(c.message));
    // Both outcomes are accepted as long as the text is the expected one: either the job is
    // returned with the message, or the command itself fails with it.
    if (r.ok) {
      const json answered = json::parse(r.json_text);
      EXPECT_EQ(answered.at("status"), "needs_attention");
      EXPECT_EQ(answered.at("message"), message);
    } else {
      EXPECT_EQ(r.message, c.message);
    }
    // Whatever the command answered, the store must have the truth: not completed, no files
    // listed, and the result still there to try again.
    const json stored = stored_job(id);
    EXPECT_EQ(stored.at("status"), "needs_attention");
    EXPECT_EQ(stored.at("message"), message);
    EXPECT_FALSE(stored.at("result").is_null()) << "kept for the next refresh";
    EXPECT_TRUE(stored.at("files").empty());
    // The folder exists in the first case alone. Directories in it are the test's own, so only a
    // regular file counts as something written through the link.
    if (fs::exists(outside)) {
      for (const auto& e : fs::recursive_directory_iterator(outside))
        EXPECT_FALSE(e.is_regular_file()) << "written outside the project: " << e.path();
    }

    // With the folders back in place the next refresh saves both outputs where the receipt says.
    c.restore(id);
    const json done = ok("media_refresh", json{{"id", id}});
    EXPECT_EQ(done.value("status", ""), "completed");
    // Both files are required, including the first one, which had been asked for before the
    // folders were swapped.
    ASSERT_EQ(done.at("files").size(), 2u);
    for (const auto& f : done.at("files")) {
      EXPECT_EQ(fs::path(f.get<std::string>()).parent_path(), output_dir(id));
      EXPECT_TRUE(fs::is_regular_file(f.get<std::string>())) << f;
    }
    // Clears the outside folder for the next case; removing one that is not there does no harm.
    fs::remove_all(outside);
  }
}

// Plants a processing job for each reply and refreshes it once. An error in the reply outweighs a
// status of "succeeded", status words are matched in their exact case, and a reply that cannot be
// interpreted gives "needs_attention" instead of a failure, since the provider's job may still be
// alive.
TEST_F(MediaJobs, PollRepliesDecideTheStatus) {
  REQUIRE_VAULT();
  const std::string profile = connect("replicate", "sk-rep");
  const std::string rep_path = path_of(build::replicate_api_base);
  struct Case {
    const char* name;
    test::FakeReply reply;
    std::string status;
    // Without a value the job's message must be null, not an empty text.
    std::optional<std::string> message;
  };
  // The rows with an HTTP error, a body that is not JSON or a missing output are no verdict on the
  // job itself, so they do not end it; a reported error or cancellation does.
  const Case cases[] = {
      {"succeeded with an error", json_reply(json{{"status", "succeeded"}, {"error", "out of memory"}}), "failed",
       std::string(provider_failed_message)},
      {"processing, error null", json_reply(json{{"status", "processing"}, {"error", nullptr}}), "processing",
       std::nullopt},
      {"canceled", json_reply(json{{"status", "canceled"}}), "failed", std::string(provider_failed_message)},
      {"no status, no error", json_reply(json::object()), "needs_attention", std::string(unknown_status_message)},
      {"a word in another case", json_reply(json{{"status", "Succeeded"}}), "needs_attention",
       std::string(unknown_status_message)},
      {"HTTP 402", json_reply(json{{"detail", "pay"}}, 402), "needs_attention",
       "Provider returned HTTP 402; check this account's model access, balance and parameters"},
      {"not JSON", test::FakeReply{200, {}, "<html>"}, "needs_attention", std::string(invalid_provider_json_message)},
      {"succeeded without output", json_reply(json{{"status", "succeeded"}, {"output", nullptr}}), "needs_attention",
       std::string(no_supported_output_message)},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case polls a path of its own: the first is pred_0, the second pred_1. A reply of an
    // earlier case cannot be taken for the present one.
    const std::string pid = fmt::format("pred_{}", n++);
    replicate_->route(rep_path + "/predictions/" + pid, c.reply);
    Job job;
    job.request = Request{new_id(), profile, "image", "owner/model", "x", json::object()};
    job.workspace = project_.string();
    job.status = "processing";
    job.provider_id = pid;
    job.poll_url = std::string(build::replicate_api_base) + "/predictions/" + pid;
    // Shows that a refresh replaces the old message; the row that stays "processing" expects it to
    // be cleared to null.
    job.message = "an earlier note";
    plant_job(job);
    const json got = ok("media_refresh", json{{"id", job.request.id}});
    EXPECT_EQ(got.value("status", ""), c.status) << c.name;
    EXPECT_EQ(got.at("message"), c.message ? json(*c.message) : json(nullptr)) << c.name;
    EXPECT_EQ(stored_job(job.request.id).at("status"), c.status) << c.name;
  }
  // Every poll carried the key.
  for (const auto& r : replicate_->requests()) EXPECT_EQ(r.header("Authorization"), "Bearer sk-rep");
}

// Workspaces are compared as the folders they lead to and not as written: the listing is asked for
// through a link, while the receipts name the real path. No provider is called, so no keyring is
// needed.
TEST_F(MediaJobs, ProjectJobsAreFoundThroughALinkAndOthersAreLeftOut) {
  const fs::path other = fs::canonical(env_.root()) / "other";
  fs::create_directories(other);
  const fs::path link = env_.root() / "project-link";
  fs::create_directory_symlink(project_, link);
  std::vector<std::string> mine;
  for (int i = 0; i < 3; ++i) {
    Job job;
    job.request = Request{new_id(), "7f0e1d2c-3b4a-4958-8776-655443322110", "image", "o/m", "x", json::object()};
    // The middle job of three belongs to the other folder, which leaves jobs 0 and 2 here; the
    // escaped one below makes three expected ids.
    job.workspace = (i == 1 ? other : project_).string();
    job.status = "completed";
    // A stored result gives the check on the listing something to hide.
    job.result = json{{"kept", true}};
    plant_job(job);
    if (i != 1) mine.push_back(job.request.id);
  }
  {
    // Written by another tool: the workspace's slashes escaped, which is the same text.
    Job job;
    job.request = Request{new_id(), "7f0e1d2c-3b4a-4958-8776-655443322110", "image", "o/m", "two\nlines", json::object()};
    job.workspace = project_.string();
    job.status = "processing";
    std::string text = write_job(job).dump();
    // The path in its quoted JSON form, as it stands in the receipt's text, so that the whole
    // value is replaced.
    const std::string plain = json(project_.string()).dump();
    std::string escaped = plain;
    // Puts a backslash before each slash: "/a/b" becomes "\/a\/b". The search goes on two places
    // further, past the backslash and the slash it moved; one place further would find the same
    // slash for ever.
    for (std::size_t at = escaped.find('/'); at != std::string::npos; at = escaped.find('/', at + 2)) escaped.insert(at, "\\");
    text.replace(text.find(plain), plain.size(), escaped);
    test::put_file(job_file(job.request.id), text);
    mine.push_back(job.request.id);
  }
  // Neither a receipt that cannot be parsed nor a file with another extension may spoil the
  // listing; both are passed over.
  test::put_file(store_dir() / "jobs" / "broken.json", "{");
  test::put_file(store_dir() / "jobs" / "notes.txt", "x");
  const json listed = ok("media_jobs", json{{"workspace", link.string()}});
  std::vector<std::string> ids;
  for (const auto& j : listed) {
    ids.push_back(j.at("request").value("id", ""));
    EXPECT_TRUE(j.at("result").is_null());
  }
  // Both lists are sorted because this test is about which jobs are found, not their order.
  std::sort(ids.begin(), ids.end());
  std::sort(mine.begin(), mine.end());
  EXPECT_EQ(ids, mine);

  // A folder with a receipt's name is different from a broken file: it cannot be read at all, and
  // then the whole listing is refused instead of being silently short.
  fs::create_directories(store_dir() / "jobs" / "x.json");
  EXPECT_EQ(refused("media_jobs", json{{"workspace", project_.string()}}), read_job_failed_message);
}

// Requests written into the project by an agent are listed only if they are regular files of at
// most 64000 bytes with a valid request inside. One file meets all of this; each of the others
// breaks a rule and must be left out without an error.
TEST_F(MediaJobs, AgentRequestsAreReadWithinTheirLimits) {
  const fs::path folder = project_ / ".quelmaris" / "media-requests";
  const auto file_of = [&](const std::string& id) { return folder / (id + ".json"); };
  // Each unit of padding adds exactly one byte to the text, since the letter needs no escape in
  // JSON.
  const auto text_of = [](const std::string& id, std::size_t pad) {
    Request r{id, "7f0e1d2c-3b4a-4958-8776-655443322110", "image", "o/m", "x", json{{"pad", std::string(pad, 'p')}}};
    return write_request(r).dump();
  };
  // Measured with a throwaway id, which works for all of them because ids have one length. A base
  // of 200 bytes, say, would take 63800 of padding to reach 64000.
  const std::size_t base_size = text_of(new_id(), 0).size();
  const std::string fits = new_id(), too_big = new_id(), linked = new_id();
  test::put_file(file_of(fits), text_of(fits, 64000 - base_size));
  // One byte over the limit, against exactly the limit above, so the pair fixes the boundary as
  // inclusive.
  test::put_file(file_of(too_big), text_of(too_big, 64001 - base_size));
  ASSERT_EQ(fs::file_size(file_of(too_big)), 64001u);
  // The id is in capitals and is not the name of the file either.
  test::put_file(folder / "upper.json", text_of("5E6F7A8B-9C0D-4E1F-8A2B-00000000ABCD", 0));
  // The request itself is valid and the link has the right name, so being a link is the only thing
  // against it.
  test::put_file(project_ / "outside.json", text_of(linked, 0));
  fs::create_symlink(project_ / "outside.json", file_of(linked));
  fs::create_directories(folder / "dir.json");
  test::put_file(folder / "notes.txt", "x");

  const json listed = ok("media_requests", json{{"workspace", project_.string()}});
  ASSERT_EQ(listed.size(), 1u) << listed.dump().substr(0, 300);
  EXPECT_EQ(listed[0].value("id", ""), fits);

  // A hundred entries of any kind are looked at and no more.
  fs::remove_all(folder);
  fs::create_directories(folder);
  // All 101 requests are valid and small, so only the cap on entries can bring the answer down to
  // 100.
  for (int i = 0; i < 101; ++i) {
    const std::string id = new_id();
    test::put_file(file_of(id), text_of(id, 0));
  }
  EXPECT_EQ(ok("media_requests", json{{"workspace", project_.string()}}).size(), 100u);
}

// The cap applies to the receipts looked at, not to those returned, so one that is skipped still
// uses up a place. Calls the listing function directly, without a command.
TEST_F(MediaJobs, TheHistoryIsTheNewestHundredReceipts) {
  std::vector<std::string> ids;
  for (int i = 0; i < 105; ++i) {
    Job job;
    job.request = Request{new_id(), "7f0e1d2c-3b4a-4958-8776-655443322110", "image", "o/m", "x", json::object()};
    job.workspace = project_.string();
    // The oldest receipt is the one left at "submitting"; it is outside the newest hundred at
    // first and is looked at only in the second half.
    job.status = i == 0 ? "submitting" : "completed";
    plant_job(job);
    // Set explicitly because files written in quick succession may share a time. Receipt 0 gets
    // age 1000 and receipt 104 gets 896.
    test::set_age(job_file(job.request.id), 1000 - i);  // later ones are newer
    ids.push_back(job.request.id);
  }
  // The newest entry of all is too large to be looked at.
  const fs::path huge = store_dir() / "jobs" / "huge.json";
  test::put_file(huge, "{");
  // Extends the file to one byte over the limit without writing the content out.
  fs::resize_file(huge, max_history_file_bytes + 1);
  test::set_age(huge, 1);

  auto history = list_media_jobs();
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 99u);  // 100 examined, the large one skipped
  // The large file takes one of the hundred places, leaving 99 for receipts 104 down to 6: index 0
  // is ids[104] and index 98 is ids[6]. Receipts 0 to 5 fall outside.
  for (std::size_t i = 0; i < history->size(); ++i) EXPECT_EQ((*history)[i].request.id, ids[104 - i]) << i;

  // The oldest, still submitting, lists as interrupted once it is among the newest hundred.
  for (int i = 1; i < 105; ++i) fs::remove(job_file(ids[i]));
  // Two entries remain, the large file and receipt 0, so exactly one can be listed.
  history = list_media_jobs();
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().status, "needs_attention");
  EXPECT_EQ(history->front().message, std::string(interrupted_message));
}

// By the time the save fails the provider has accepted the job, so its id must not be lost: it has
// to appear in the error and in the log, while the key must not appear in the log.
TEST_F(MediaJobs, AReceiptThatCannotBeSavedAfterSubmissionStillNamesTheProviderJob) {
  REQUIRE_VAULT();
  const std::string profile = connect("fal", "sk-secret-fal");
  const std::string base = build::fal_queue_base;
  fal_->route(path_of(build::fal_queue_base) + "/owner/model", [&](const test::LoggedRequest&) {
    test::FakeReply r = json_reply(json{{"request_id", "req_paid"},
                                        {"status_url", base + "/owner/model/requests/req_paid/status"},
                                        {"response_url", base + "/owner/model/requests/req_paid"}});
    r.gate = "submit";
    return r;
  });
  const std::string id = new_id();
  const json args{{"workspace", project_.string()}, {"request", request(id, profile, "image", "owner/model")}};
  auto pending = std::async(std::launch::async, [&] { return call("media_submit", args); });
  ASSERT_TRUE(fal_->wait_held("submit", std::chrono::seconds(10)));
  // Done while the reply is held, because the first save must succeed for the submission to be
  // sent at all. A folder with something in it cannot be replaced by a file, so the second save
  // fails.
  fs::remove(job_file(id));
  fs::create_directories(job_file(id) / "blocker");
  fal_->release("submit");
  Reply r = pending.get();
  ASSERT_FALSE(r.ok);
  // Without a receipt, this message is where the caller learns which job the provider is running.
  EXPECT_NE(r.message.find("req_paid"), std::string::npos) << r.message;

  const std::string log = test::read_file(env_.root() / "runtime" / "logs" / "drelvaunt.log");
  std::size_t lines = 0;
  // Goes through each mention of the request id in the log. There must be exactly one, and the
  // line around it must name the provider's job too.
  for (std::size_t at = log.find(id); at != std::string::npos; at = log.find(id, at + 1)) {
    // On the first line rfind finds nothing and returns npos, and adding 1 wraps that to 0, the
    // start of the log.
    const std::size_t start = log.rfind('\n', at) + 1;
    const std::string line = log.substr(start, log.find('\n', at) - start);
    EXPECT_NE(line.find("req_paid"), std::string::npos) << line;
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
  // The key was given a distinctive text so that this search cannot match anything else.
  EXPECT_EQ(log.find("sk-secret-fal"), std::string::npos);
}

// The opposite case to the failure after submission: here nothing has been sent yet, so the
// attempt must leave no trace and the same id must work later.
TEST_F(MediaJobs, AFirstSaveThatFailsInTheProjectLeavesTheRequestIdUsable) {
  REQUIRE_VAULT();
  const std::string profile = connect("replicate", "sk-rep");
  replicate_->route(path_of(build::replicate_api_base) + "/models/owner/model/predictions",
                    json_reply(json{{"id", "pred_x"}, {"status", "starting"}}));
  // A regular file where the folder for the project's copies should be makes creating that folder
  // fail.
  test::put_file(project_ / ".quelmaris" / "media-results", "a file in the way");
  const std::string id = new_id();
  const json args{{"workspace", project_.string()}, {"request", request(id, profile, "image", "owner/model")}};
  EXPECT_EQ(refused("media_submit", args), create_media_dir_failed_message);
  // A receipt left behind would make the id count as used, and the retry below would be refused.
  EXPECT_FALSE(fs::exists(job_file(id)));
  // The receipt is saved before the provider is asked, so a failed save costs no job there.
  EXPECT_EQ(replicate_->request_count(), 0u);
  EXPECT_TRUE(ok("media_jobs", json{{"workspace", project_.string()}}).empty());

  fs::remove(project_ / ".quelmaris" / "media-results");
  // Sends the very same request, id included, once the obstacle is gone.
  EXPECT_EQ(submit(json(args.at("request"))).value("status", ""), "processing");
}

// An unknown field is refused just like a missing one, so a misspelt name is reported instead of
// ignored. The connection id need not exist, as decoding fails before it is looked up.
TEST_F(MediaJobs, RequestArgumentsAreDecodedStrictly) {
  const json good = request(new_id(), "7f0e1d2c-3b4a-4958-8776-655443322110", "image", "o/m");
  json extra = good;
  // "seed" is fine among the options but is not a field of the request itself.
  extra["seed"] = 1;
  json missing = good;
  missing.erase("prompt");
  for (const json& req : {extra, missing}) {
    const std::string message = refused("media_submit", json{{"workspace", project_.string()}, {"request", req}});
    // The message must at least name the argument at fault; its exact wording is left open.
    EXPECT_NE(message.find("request"), std::string::npos) << message;
  }
  // Not even the folder for receipts is created, so the refusal comes before anything is stored.
  EXPECT_FALSE(fs::exists(store_dir() / "jobs"));
}

}  // namespace
}  // namespace qd::media
