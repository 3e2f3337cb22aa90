#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "fixture.hpp"
#include "media_byok/store.hpp"
#include "support/files.hpp"

namespace qd::media {
namespace {

namespace fs = std::filesystem;
using testing::MediaTest;

constexpr const char* request_id = "0f8fad5b-d9cb-469f-a165-70867728950e";

Job job_in(const fs::path& workspace, std::string status) {
  Job j;
  j.request = Request{request_id, "7c9e6679-7425-40de-944b-e07fc1f90ae7", "image", "m/1", "a lighthouse", json::object()};
  j.workspace = workspace.string();
  j.status = std::move(status);
  j.provider_id = "pid-7";
  j.result = json{{"data", json::array()}};
  return j;
}

class MediaFolders : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    project_ = fs::canonical(env_.root()) / "project";
    outside_ = fs::canonical(env_.root()) / "outside";
    fs::create_directories(project_);
    fs::create_directories(outside_);
  }
  fs::path project_;
  fs::path outside_;
};

TEST_F(MediaFolders, ProjectFoldersAreMadeInsideTheProjectOnly) {
  auto made = ensure_workspace_media_dir(project_, {".quelmaris", "media-output", request_id});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, project_ / ".quelmaris" / "media-output" / request_id);
  EXPECT_TRUE(fs::is_directory(*made));

  // A link anywhere on the way is refused before anything below it is made, wherever it points.
  struct Case {
    const char* name;
    fs::path link;
    fs::path target;
  };
  const Case cases[] = {
      {".quelmaris to a folder outside", project_ / ".quelmaris", outside_},
      {"media-results to a folder inside", project_ / ".quelmaris" / "media-results", project_ / "elsewhere"},
  };
  for (const auto& c : cases) {
    fs::remove_all(project_ / ".quelmaris");
    fs::create_directories(c.link.parent_path());
    fs::create_directories(c.target);
    fs::create_directory_symlink(c.target, c.link);
    auto r = ensure_workspace_media_dir(project_, {".quelmaris", "media-results"});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "Media folders cannot be symbolic links") << c.name;
    EXPECT_EQ(test::names_in(c.target), std::vector<std::string>{}) << c.name;
  }
  EXPECT_EQ(test::names_in(outside_), std::vector<std::string>{});

  // A link to nothing yet is not followed to make its target.
  fs::remove_all(project_ / ".quelmaris");
  fs::create_directory_symlink(outside_ / "made-through-link", project_ / ".quelmaris");
  EXPECT_EQ(ensure_workspace_media_dir(project_, {".quelmaris", "media-results"}).error(),
            "Could not create workspace media folder");
  EXPECT_EQ(test::names_in(outside_), std::vector<std::string>{});

  fs::remove_all(project_ / ".quelmaris");
  test::put_file(project_ / ".quelmaris", "a file");
  EXPECT_EQ(ensure_workspace_media_dir(project_, {".quelmaris", "media-results"}).error(),
            "Could not create workspace media folder");
}

TEST_F(MediaFolders, WorkspacesMustBeExistingFolders) {
  EXPECT_EQ(resolve_workspace(project_ / "missing").error(), "Choose an existing workspace folder");
  EXPECT_EQ(resolve_workspace("").error(), "Choose an existing workspace folder");
  test::put_file(project_ / "file.txt", "x");
  EXPECT_EQ(resolve_workspace(project_ / "file.txt").error(), "Workspace is not a folder");
  EXPECT_EQ(resolve_workspace(project_ / "." / ".." / "project").value(), project_);
}

TEST_F(MediaFolders, SaveJobWritesTheReceiptThenTheProjectCopy) {
  Job job = job_in(project_, "completed");
  job.files = {(project_ / "out.png").string()};
  ASSERT_TRUE(ensure_media_store_dirs());
  ASSERT_TRUE(save_job(job));
  const fs::path receipt = store_dir() / "jobs" / (std::string(request_id) + ".json");
  EXPECT_EQ(load_job(request_id).value(), job);
  // Two-space pretty JSON, keys in their order.
  EXPECT_EQ(test::read_file(receipt), write_job(job).dump(2));
  const fs::path copy = project_ / ".quelmaris" / "media-results" / (std::string(request_id) + ".json");
  EXPECT_EQ(test::read_file(copy), "{\n  \"id\": \"" + std::string(request_id) +
                                       "\",\n  \"status\": \"completed\",\n  \"provider\": \"pid-7\",\n  \"files\": [\n    \"" +
                                       (project_ / "out.png").string() + "\"\n  ],\n  \"message\": null\n}");

  // The project copy cannot be made: the receipt is written all the same.
  fs::remove_all(project_ / ".quelmaris");
  fs::create_directory_symlink(outside_, project_ / ".quelmaris");
  job.status = "failed";
  EXPECT_EQ(save_job(job).error(), "Media folders cannot be symbolic links");
  EXPECT_EQ(load_job(request_id).value().status, "failed");
  EXPECT_EQ(test::names_in(outside_), std::vector<std::string>{});

  job.workspace = (project_ / "gone").string();
  EXPECT_EQ(save_job(job).error(), "Choose an existing workspace folder");
  job.request.id = "not-an-id";
  EXPECT_EQ(save_job(job).error(), "Invalid request or connection ID");
}

TEST_F(MediaFolders, AnInterruptedSubmissionListsAsNeedingAttentionUnlessItIsStillRunning) {
  ASSERT_TRUE(ensure_media_store_dirs());
  ASSERT_TRUE(save_job(job_in(project_, "submitting")));
  const fs::path receipt = store_dir() / "jobs" / (std::string(request_id) + ".json");
  const std::string before = test::read_file(receipt);

  Job listed = mark_interrupted_submission(load_job(request_id).value());
  EXPECT_EQ(listed.status, "needs_attention");
  EXPECT_EQ(listed.message,
            "The previous submission was interrupted. Check its provider receipt before continuing; Drelvaunt will not "
            "repeat the generation.");
  EXPECT_FALSE(listed.result);

  {
    auto guard = claim_in_flight_job(request_id);
    ASSERT_TRUE(guard);
    EXPECT_EQ(claim_in_flight_job(request_id).error(), "This media job is already being processed");
    Job running = mark_interrupted_submission(load_job(request_id).value());
    EXPECT_EQ(running.status, "submitting");
    EXPECT_EQ(running.message, std::nullopt);
    EXPECT_FALSE(running.result);
  }
  // The guard's end released the id.
  EXPECT_TRUE(claim_in_flight_job(request_id));
  EXPECT_EQ(mark_interrupted_submission(load_job(request_id).value()).status, "needs_attention");
  EXPECT_EQ(test::read_file(receipt), before);

  // Only "submitting" is rewritten for the listing.
  for (const char* status : {"processing", "completed", "failed"})
    EXPECT_EQ(mark_interrupted_submission(job_in(project_, status)).status, status);
}

TEST(InFlightJobs, ClaimsNeverWaitForTheStoreLock) {
  std::unique_lock store(media_store_lock());
  auto claimed = std::async(std::launch::async, [] {
    auto guard = claim_in_flight_job("9b2a4e4c-1c55-4c3a-9f2e-2f1a6d1e0c11");
    return guard.has_value() && in_flight_jobs().contains("9b2a4e4c-1c55-4c3a-9f2e-2f1a6d1e0c11");
  });
  ASSERT_EQ(claimed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(claimed.get());
  EXPECT_FALSE(in_flight_jobs().contains("9b2a4e4c-1c55-4c3a-9f2e-2f1a6d1e0c11"));
}

}  // namespace
}  // namespace qd::media
