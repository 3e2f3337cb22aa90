/*
 * Tests how media jobs are kept on disk and how the commands answer when a record is missing,
 * unreadable or too large. MediaFolders gives each test a project folder and a folder outside it,
 * so that a write escaping through a symbolic link shows up as a name in the wrong place.
 * MediaStoreFiles adds helpers that run a command beside a FIFO and turn its answer into text.
 * Refusals are compared by their exact message, because several different failures would otherwise
 * look alike. The last test needs no folders: it holds the store lock and claims a job from
 * another thread.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "fixture.hpp"
#include "media_byok/jobs.hpp"
#include "media_byok/store.hpp"
#include "support/files.hpp"

namespace qd::media {
namespace {

namespace fs = std::filesystem;
using testing::MediaTest;

constexpr const char* stored_request_id = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Builds a job under the one fixed id, so a test can work out the receipt's file name from
// stored_request_id. The result is set on purpose: a test can then see whether a later step keeps
// or drops it.
Job job_in(const fs::path& workspace, std::string status) {
  Job j;
  j.request = Request{stored_request_id, "7c9e6679-7425-40de-944b-e07fc1f90ae7", "image", "m/1", "a lighthouse", json::object()};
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
    // The root is made canonical because the tests compare these paths literally with resolved
    // ones; a symbolic link in the temporary folder's own path would make equal folders look
    // different.
    project_ = fs::canonical(env_.root()) / "project";
    outside_ = fs::canonical(env_.root()) / "outside";
    fs::create_directories(project_);
    fs::create_directories(outside_);
  }
  fs::path project_;
  fs::path outside_;
};

TEST_F(MediaFolders, ProjectFoldersAreMadeInsideTheProjectOnly) {
  auto made = ensure_workspace_media_dir(project_, {".quelmaris", "media-output", stored_request_id});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, project_ / ".quelmaris" / "media-output" / stored_request_id);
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
    // remove_all takes away a link itself and not what it points to, so the target survives.
    // Clearing first also matters because creating a link fails where the name already exists.
    fs::remove_all(project_ / ".quelmaris");
    // For the second case this makes .quelmaris a real folder, so that only the last part of the
    // path is a link.
    fs::create_directories(c.link.parent_path());
    fs::create_directories(c.target);
    fs::create_directory_symlink(c.target, c.link);
    auto r = ensure_workspace_media_dir(project_, {".quelmaris", "media-results"});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "Media folders cannot be symbolic links") << c.name;
    // An empty target shows that the refusal came before media-results could be made through the
    // link.
    EXPECT_EQ(test::names_in(c.target), std::vector<std::string>{}) << c.name;
  }
  EXPECT_EQ(test::names_in(outside_), std::vector<std::string>{});

  // A link to nothing yet is not followed to make its target.
  fs::remove_all(project_ / ".quelmaris");
  fs::create_directory_symlink(outside_ / "made-through-link", project_ / ".quelmaris");
  // A dangling link gets the general creation failure, not the message about links that the cases
  // above get.
  EXPECT_EQ(ensure_workspace_media_dir(project_, {".quelmaris", "media-results"}).error(),
            "Could not create workspace media folder");
  EXPECT_EQ(test::names_in(outside_), std::vector<std::string>{});

  fs::remove_all(project_ / ".quelmaris");
  // A plain file where the folder should be fails the same way as the dangling link.
  test::put_file(project_ / ".quelmaris", "a file");
  EXPECT_EQ(ensure_workspace_media_dir(project_, {".quelmaris", "media-results"}).error(),
            "Could not create workspace media folder");
}

TEST_F(MediaFolders, WorkspacesMustBeExistingFolders) {
  EXPECT_EQ(resolve_workspace(project_ / "missing").error(), "Choose an existing workspace folder");
  // An empty path counts as a missing folder and is not taken for the current directory.
  EXPECT_EQ(resolve_workspace("").error(), "Choose an existing workspace folder");
  test::put_file(project_ / "file.txt", "x");
  EXPECT_EQ(resolve_workspace(project_ / "file.txt").error(), "Workspace is not a folder");
  // The dots are resolved away, so one folder reached by different spellings gives one workspace
  // path.
  EXPECT_EQ(resolve_workspace(project_ / "." / ".." / "project").value(), project_);
}

TEST_F(MediaFolders, SaveJobWritesTheReceiptThenTheProjectCopy) {
  Job job = job_in(project_, "completed");
  job.files = {(project_ / "out.png").string()};
  ASSERT_TRUE(ensure_media_store_dirs());
  ASSERT_TRUE(save_job(job));
  const fs::path receipt = store_dir() / "jobs" / (std::string(stored_request_id) + ".json");
  // The whole job is compared, so a field lost in writing or reading fails here.
  EXPECT_EQ(load_job(stored_request_id).value(), job);
  // Compact JSON, keys in their order: indentation would multiply a deeply nested value's size.
  EXPECT_EQ(test::read_file(receipt), write_job(job).dump());
  // A receipt written indented, as earlier versions wrote them, reads the same.
  test::put_file(receipt, write_job(job).dump(2));
  EXPECT_EQ(load_job(stored_request_id).value(), job);
  const fs::path copy = project_ / ".quelmaris" / "media-results" / (std::string(stored_request_id) + ".json");
  // The project copy is a short summary, indented by two spaces: provider_id appears as
  // "provider", an unset message as null, and the prompt and result are left out.
  EXPECT_EQ(test::read_file(copy), "{\n  \"id\": \"" + std::string(stored_request_id) +
                                       "\",\n  \"status\": \"completed\",\n  \"provider\": \"pid-7\",\n  \"files\": [\n    \"" +
                                       (project_ / "out.png").string() + "\"\n  ],\n  \"message\": null\n}");

  // The project copy cannot be made: the receipt is written all the same.
  fs::remove_all(project_ / ".quelmaris");
  fs::create_directory_symlink(outside_, project_ / ".quelmaris");
  // The status is changed so that the reload below can tell a newly written receipt from the one
  // saved earlier.
  job.status = "failed";
  // save_job reports the failed copy even though the receipt was stored, so an error from it does
  // not mean that nothing was written.
  EXPECT_EQ(save_job(job).error(), "Media folders cannot be symbolic links");
  EXPECT_EQ(load_job(stored_request_id).value().status, "failed");
  EXPECT_EQ(test::names_in(outside_), std::vector<std::string>{});

  job.workspace = (project_ / "gone").string();
  EXPECT_EQ(save_job(job).error(), "Choose an existing workspace folder");
  // The workspace is still the missing one, so getting the message about the id shows that the id
  // is checked first.
  job.request.id = "not-an-id";
  EXPECT_EQ(save_job(job).error(), "Invalid request or connection ID");
}

TEST_F(MediaFolders, AnInterruptedSubmissionListsAsNeedingAttentionUnlessItIsStillRunning) {
  ASSERT_TRUE(ensure_media_store_dirs());
  ASSERT_TRUE(save_job(job_in(project_, "submitting")));
  const fs::path receipt = store_dir() / "jobs" / (std::string(stored_request_id) + ".json");
  const std::string before = test::read_file(receipt);

  // Nothing has claimed the id, so a stored "submitting" can only be left over from a submission
  // that ended early.
  Job listed = mark_interrupted_submission(load_job(stored_request_id).value());
  EXPECT_EQ(listed.status, "needs_attention");
  EXPECT_EQ(listed.message,
            "The previous submission was interrupted. Check its provider receipt before continuing; Drelvaunt will not "
            "repeat the generation.");
  // job_in stored a result, yet the listed job carries none; the running job below drops it as
  // well.
  EXPECT_FALSE(listed.result);

  {
    // Holding the guard is what marks the job as still running, and the status then stays as
    // stored.
    auto guard = claim_in_flight_job(stored_request_id);
    ASSERT_TRUE(guard);
    EXPECT_EQ(claim_in_flight_job(stored_request_id).error(), "This media job is already being processed");
    Job running = mark_interrupted_submission(load_job(stored_request_id).value());
    EXPECT_EQ(running.status, "submitting");
    EXPECT_EQ(running.message, std::nullopt);
    EXPECT_FALSE(running.result);
  }
  // The guard's end released the id.
  EXPECT_TRUE(claim_in_flight_job(stored_request_id));
  // The guard made in the check above was a temporary, gone by the end of that statement, so the
  // id is free again here.
  EXPECT_EQ(mark_interrupted_submission(load_job(stored_request_id).value()).status, "needs_attention");
  // Marking changes only the loaded copy; the receipt still says "submitting" byte for byte.
  EXPECT_EQ(test::read_file(receipt), before);

  // Only "submitting" is rewritten for the listing.
  for (const char* status : {"processing", "completed", "failed"})
    EXPECT_EQ(mark_interrupted_submission(job_in(project_, status)).status, status);
}

// What a media command answers with something other than a plain small file where the store keeps
// a record. Each call runs on a thread of its own: one that still waits after a while is freed by
// opening the FIFO it waits on for writing, so a hang fails the test instead of ending the run.
class MediaStoreFiles : public MediaFolders {
 protected:
  // Returns what body answers. The wait is ten seconds for a call that should return at once;
  // after that the test is marked failed, and the rest only serves to get the thread back, since
  // pending.get() would otherwise block for good.
  std::string answer_beside(const fs::path& fifo, const std::function<std::string()>& body) {
    auto pending = std::async(std::launch::async, body);
    if (pending.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      ADD_FAILURE() << "still waiting on " << fifo;
      // Up to 100 tries 50 ms apart, about five seconds: a freed call may go on to open the FIFO
      // again and need freeing once more.
      for (int i = 0; i < 100 && pending.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout; ++i) {
        // O_NONBLOCK makes this open fail at once when nobody is reading, so the helper cannot
        // hang itself. When a reader is waiting, the open succeeds and the close gives that reader
        // an end of file.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
    return pending.get();
  }
  // Gives a listing the same text form as a refusal, so it fits the case table; an unexpected
  // success reads "listed 0" and fails the comparison.
  std::string message_of(Result<std::vector<Job>> r) { return r ? "listed " + std::to_string(r->size()) : r.error(); }
  fs::path job_file(const std::string& name) const { return store_dir() / "jobs" / name; }
  json workspace_arg() const { return json{{"workspace", project_.string()}}; }
};

TEST_F(MediaStoreFiles, AFifoInTheStoreNeverHoldsAMediaCommand) {
  ASSERT_TRUE(ensure_media_store_dirs());
  const std::string receipt = std::string(stored_request_id) + ".json";
  // The request is filled in completely, so that media_submit is refused for the profiles file and
  // not for a missing field.
  const json request{{"id", stored_request_id}, {"profileId", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}, {"kind", "image"},
                     {"model", "m/1"}, {"prompt", "a lighthouse"}, {"options", json::object()}};
  struct Case {
    const char* name;
    fs::path fifo;
    std::function<std::string()> call;
    std::string_view message;
  };
  // Listing commands meet the FIFO under any .json name in the jobs folder, while commands that
  // take an id meet it only under that id's receipt name. The lookups by id answer as if the job
  // did not exist; the others report a failed read.
  const Case cases[] = {
      {"media_jobs", job_file("x.json"), [&] { return refused("media_jobs", workspace_arg()); }, read_job_failed_message},
      {"the media history", job_file("x.json"), [&] { return message_of(list_media_jobs()); }, history_failed_message},
      {"media_refresh", job_file(receipt), [&] { return refused("media_refresh", json{{"id", stored_request_id}}); },
       job_not_found_message},
      {"media_output", job_file(receipt),
       [&] { return refused("media_output", json{{"id", stored_request_id}, {"index", 0}, {"open", false}}); },
       job_not_found_message},
      {"media_profiles", profiles_file(), [&] { return refused("media_profiles"); }, read_profiles_failed_message},
      {"media_submit", profiles_file(),
       [&] { return refused("media_submit", json{{"workspace", project_.string()}, {"request", request}}); },
       read_profiles_failed_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0);
    EXPECT_EQ(answer_beside(c.fifo, c.call), c.message);
    // Several cases use the same path, and mkfifo fails on a name that exists.
    fs::remove(c.fifo);
  }
  // With the store lock free again the store answers as before.
  EXPECT_TRUE(ok("media_jobs", workspace_arg()).empty());
}

TEST_F(MediaStoreFiles, RecordsPastTheirSizeLimitAreRefusedByName) {
  ASSERT_TRUE(ensure_media_store_dirs());
  // A sparse file: its size is all that counts, no byte of it is looked at.
  const auto plant = [](const fs::path& p, std::uint64_t size) {
    test::put_file(p, "");
    fs::resize_file(p, size);
  };
  struct Case {
    const char* name;
    fs::path file;
    std::uint64_t size;
    std::function<std::string()> call;
    std::string message;
  };
  const std::string receipt = std::string(stored_request_id) + ".json";
  // Each limit is tried at its exact size and one byte above. At the limit the file is read, and
  // its zero bytes are refused as invalid content; one byte more gets the message about size. Both
  // are refusals, so only the text shows which check acted. The listing also names the file, since
  // its caller gave no id.
  const Case cases[] = {
      {"profiles.json at its limit is read", profiles_file(), max_profiles_file_bytes,
       [&] { return refused("media_profiles"); }, std::string(invalid_profiles_message)},
      {"profiles.json past its limit", profiles_file(), max_profiles_file_bytes + 1,
       [&] { return refused("media_profiles"); }, std::string(profiles_too_large_message)},
      {"a receipt at its limit is read", job_file(receipt), max_receipt_file_bytes,
       [&] { return refused("media_refresh", json{{"id", stored_request_id}}); }, std::string(invalid_job_message)},
      {"a receipt past its limit", job_file(receipt), max_receipt_file_bytes + 1,
       [&] { return refused("media_refresh", json{{"id", stored_request_id}}); }, std::string(receipt_too_large_message)},
      {"a listed receipt past its limit", job_file("big.json"), max_receipt_file_bytes + 1,
       [&] { return refused("media_jobs", workspace_arg()); },
       "Could not read media job big.json: the receipt is larger than 64 MiB; Drelvaunt does not read a receipt that "
       "large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.file, c.size);
    EXPECT_EQ(c.call(), c.message);
    // A receipt left behind would be met by the listing in the last case.
    fs::remove(c.file);
  }
}

TEST(InFlightJobs, ClaimsNeverWaitForTheStoreLock) {
  // Held to the end of the test, so a claim that needed this lock could not finish.
  std::unique_lock store(media_store_lock());
  // The claim runs on another thread, so that waiting for the lock shows as a timeout instead of
  // blocking the test itself.
  auto claimed = std::async(std::launch::async, [] {
    auto guard = claim_in_flight_job("9b2a4e4c-1c55-4c3a-9f2e-2f1a6d1e0c11");
    // The guard lives until the lambda returns, so the id is looked up while it is still claimed;
    // the last check sees it released.
    return guard.has_value() && in_flight_jobs().contains("9b2a4e4c-1c55-4c3a-9f2e-2f1a6d1e0c11");
  });
  ASSERT_EQ(claimed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(claimed.get());
  EXPECT_FALSE(in_flight_jobs().contains("9b2a4e4c-1c55-4c3a-9f2e-2f1a6d1e0c11"));
}

}  // namespace
}  // namespace qd::media
