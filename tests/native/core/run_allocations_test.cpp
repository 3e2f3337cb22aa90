/*
 * Plants run folders, leases and trash below a temporary root, calls allocate_run and checks what
 * is granted, refused or deleted. Most of it rests on one sum: the leases found in runtime/runs
 * share a cap of 4294967296 bytes, so whether the next allocation fits tells whether a planted
 * lease still counts. A RunAllocation gives up its run in its destructor, which the tests trigger
 * by moving it into a local of an inner block. What one case leaves in runs decides the result of
 * the next, so table tests empty that folder before each case. The usage and disk space checks
 * near the end are called directly on plain folders.
 */
#include "core/run_allocations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime_area.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::set_age;
using test::write_file;

constexpr std::uint64_t dead_pid = 4194305;  // above the largest pid_max Linux allows

// Gives the file its length without writing data, so gigabyte cases take almost no disk or time. A
// failed ASSERT in here leaves only this helper, not the test that called it.
void make_sparse(const fs::path& p, off_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// The order of the lines and the final newline matter, because the tests also compare this text
// byte for byte with the lease that allocate_run writes.
std::string lease(std::uint64_t pid, std::uint64_t identity, std::uint64_t reserved) {
  return "schemaVersion=2\npid=" + std::to_string(pid) + "\nprocessIdentity=" + std::to_string(identity) +
         "\nreservedMaxBytes=" + std::to_string(reserved) + "\n";
}

// The lease of a live owner, this process. It serves both as the text expected after an allocation
// and as a planted lease that must go on counting.
std::string own_lease(std::uint64_t reserved) {
  return lease(static_cast<std::uint64_t>(::getpid()), *process_identity(::getpid()), reserved);
}

class RunAllocations : public ::testing::Test {
 protected:
  // Tests plant entries before the first allocation, so the folder cannot be left for allocate_run
  // to create.
  void SetUp() override {
    fs::create_directories(runs());
  }
  fs::path runs() const { return env_.root() / "runtime/runs"; }
  // A run folder as another allocation (of this or another process) would have left it.
  fs::path plant_run(const std::string& name, std::optional<std::string> lease_text, long long age = 0) {
    fs::path dir = runs() / name;
    fs::create_directories(dir);
    if (lease_text) write_file(dir / run_lease_file_name, *lease_text);
    // The age comes last, because creating the lease changes the folder's own modification time.
    // Without a lease text the folder stays empty.
    set_age(dir, age);
    return dir;
  }
  void clear_runs() {
    fs::remove_all(runs());
    fs::create_directories(runs());
  }

  test::TempEnv env_;
};

TEST_F(RunAllocations, KindAndReservationLimits) {
  auto run = allocate_run("abc!", 1);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->run_folder().parent_path(), fs::canonical(runs()));
  // The "!" of the kind is dropped, and 32 hex digits after the dash keep runs of the same kind
  // apart.
  EXPECT_TRUE(std::regex_match(run->run_folder().filename().string(), std::regex("abc-[0-9a-f]{32}")));
  EXPECT_EQ(fs::status(run->run_folder()).permissions(), fs::perms(0700));
  EXPECT_EQ(read_file(run->run_folder() / run_lease_file_name), own_lease(1));
  // The work goes in a private folder of its own, beside the lease and not holding it.
  EXPECT_EQ(run->path(), run->run_folder() / "work");
  EXPECT_EQ(fs::status(run->path()).permissions(), fs::perms(0700));
  EXPECT_TRUE(fs::is_empty(run->path()));
  EXPECT_EQ(run->reserved_max_bytes(), 1u);

  auto long_kind = allocate_run(std::string(40, 'k'), 1);
  ASSERT_TRUE(long_kind) << long_kind.error();
  // A kind of 40 letters is cut to 32, so the first 33 characters of the name are those letters
  // and the dash.
  EXPECT_EQ(long_kind->run_folder().filename().string().substr(0, 33), std::string(32, 'k') + "-");

  // "!!!" has no usable character left once it is filtered, the same as an empty kind. Sizes are
  // refused at 0 and at 4294967297, one byte above the cap, with the same message as a bad kind.
  for (auto [kind, bytes] : {std::pair<std::string, std::uint64_t>{"!!!", 1}, {"", 1}, {"ok", 0}, {"ok", 4294967297}}) {
    auto bad = allocate_run(kind, bytes);
    ASSERT_FALSE(bad) << kind << " " << bytes;
    EXPECT_EQ(bad.error(), "Drelvaunt runtime allocation kind is invalid");
  }
}

TEST_F(RunAllocations, TheWholeCapMayBeReservedButNotMore) {
  // 4294967296 is exactly the cap: reserving all of it is allowed, and after that even one more
  // byte is refused.
  auto all = allocate_run("stabilize", 4294967296);
  ASSERT_TRUE(all) << all.error();
  auto more = allocate_run("process", 1);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), "Drelvaunt active runtime reservation quota is exhausted");

  { RunAllocation dropped = std::move(*all); }  // dropping the big one frees the cap
  auto small = allocate_run("x", 1);
  ASSERT_TRUE(small) << small.error();

  clear_runs();
  // Two leases of 2147483648 bytes add up to the cap. No RunAllocation in this process stands
  // behind them, so the sum must come from the leases on disk.
  plant_run("a-1", own_lease(2147483648));
  plant_run("b-1", own_lease(2147483648));
  more = allocate_run("process", 1);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), "Drelvaunt active runtime reservation quota is exhausted");
}

// The pid and identity are those of this live process unless a case changes them, and 5 + 1 bytes
// are far below the cap. An allocation can therefore fail here only because of how the lease text
// is read.
TEST_F(RunAllocations, LeaseTable) {
  const std::string pid = std::to_string(::getpid());
  const std::string id = std::to_string(*process_identity(::getpid()));
  const std::string malformed = "Drelvaunt run ownership lease is malformed";
  // None of these leases has a schemaVersion line, and the first two are still accepted.
  // 4294967296 is one more than a 32-bit pid can hold, and 4294967297 is one byte above the cap.
  struct Case {
    const char* what;
    std::string lease;
    std::string expected;  // "" = the allocation succeeds
  } cases[] = {
      {"plus signs", "pid=+" + pid + "\nprocessIdentity=+" + id + "\nreservedMaxBytes=+5\n", ""},
      {"CRLF line ends", "pid=" + pid + "\r\nprocessIdentity=" + id + "\r\nreservedMaxBytes=5\r\n", ""},
      {"minus pid", "pid=-" + pid + "\nprocessIdentity=" + id + "\nreservedMaxBytes=5\n", malformed},
      {"blank before pid", "pid= " + pid + "\nprocessIdentity=" + id + "\nreservedMaxBytes=5\n", malformed},
      {"no digits", "pid=\nprocessIdentity=" + id + "\nreservedMaxBytes=5\n", malformed},
      {"pid overflow", "pid=4294967296\nprocessIdentity=" + id + "\nreservedMaxBytes=5\n", malformed},
      {"no identity", "pid=" + pid + "\nreservedMaxBytes=5\n", malformed},
      {"zero bytes", "pid=" + pid + "\nprocessIdentity=" + id + "\nreservedMaxBytes=0\n", malformed},
      {"blank bytes", "pid=" + pid + "\nprocessIdentity=" + id + "\nreservedMaxBytes=\n", malformed},
      {"bytes above the cap", "pid=" + pid + "\nprocessIdentity=" + id + "\nreservedMaxBytes=4294967297\n", malformed},
      {"no bytes line", "pid=" + pid + "\nprocessIdentity=" + id + "\n", malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_runs();
    fs::path planted = plant_run("other-1", c.lease);
    auto run = allocate_run("t", 1);
    if (c.expected.empty()) {
      EXPECT_TRUE(run) << run.error();
    } else {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error(), c.expected);
      EXPECT_TRUE(fs::exists(planted));  // never repaired or deleted
    }
  }
}

// One entry that cannot be judged refuses the whole allocation instead of being skipped, since its
// reservation would be missing from the sum.
TEST_F(RunAllocations, UnsafeEntriesStopEveryAllocation) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string expected;
  } cases[] = {
      {"plain file", [&] { write_file(runs() / "stray", "x"); }, "Drelvaunt runs area contains an unsafe entry"},
      {"link to a folder", [&] { fs::create_directory_symlink(env_.root(), runs() / "link"); },
       "Drelvaunt runs area contains an unsafe entry"},
      {"lease is a folder",
       [&] { fs::create_directories(runs() / "r-1" / run_lease_file_name); },
       "Drelvaunt run ownership lease is unsafe"},
      {"lease is a link",
       [&] {
         fs::create_directories(runs() / "r-1");
         // The link leads to a lease that would be accepted in place, so the refusal is for the
         // link itself and not for what it holds.
         write_file(env_.root() / "elsewhere", own_lease(1));
         fs::create_symlink(env_.root() / "elsewhere", runs() / "r-1" / run_lease_file_name);
       },
       "Drelvaunt run ownership lease is unsafe"},
      {"young folder without lease", [&] { plant_run("r-1", std::nullopt, 10); },
       "Drelvaunt run is missing its ownership lease"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A leftover of the case before could stop the allocation with a message of its own.
    clear_runs();
    c.plant();
    auto run = allocate_run("t", 1);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), c.expected);
  }
}

// Decides when a run may be deleted under an absent owner. An identity in the lease settles it at
// any age: pid and identity must both match a running process. Identity 0 stands for unknown, and
// then a dead pid is believed only once the folder is older than 21600 seconds.
TEST_F(RunAllocations, StaleRunsAndLeaselessLeftoversAreReaped) {
  const std::uint64_t own_pid = static_cast<std::uint64_t>(::getpid());
  const std::uint64_t own_id = *process_identity(::getpid());
  // Each planted run reserves the whole cap, so the new allocation succeeds only if it is reaped.
  struct Case {
    const char* what;
    std::optional<std::string> lease;
    // In seconds. The limit itself is not enough: at 21600 the run is kept, at 21601 it goes.
    long long age;
    bool reaped;
  } cases[] = {
      // A lease that names its owner's identity: a gone owner is known at once, at any age.
      {"dead owner, young", lease(dead_pid, 1, 4294967296), 0, true},
      {"dead owner, older than six hours", lease(dead_pid, 1, 4294967296), 21601, true},
      {"recycled pid, young", lease(own_pid, own_id + 1, 4294967296), 0, true},
      {"recycled pid, old", lease(own_pid, own_id + 1, 4294967296), 30000, true},
      {"live owner, young", lease(own_pid, own_id, 4294967296), 0, false},
      {"live owner, old", lease(own_pid, own_id, 4294967296), 30000, false},
      // An owner of unknown identity is taken for gone only after six hours.
      {"unknown identity, dead owner, young", lease(dead_pid, 0, 4294967296), 0, false},
      {"unknown identity, dead owner, exactly six hours", lease(dead_pid, 0, 4294967296), 21600, false},
      {"unknown identity, dead owner, older than six hours", lease(dead_pid, 0, 4294967296), 21601, true},
      {"no lease, older than 300 s", std::nullopt, 301, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_runs();
    fs::path planted = plant_run("old-1", c.lease, c.age);
    if (!c.lease) {
      write_file(planted / "leftover", "x");
      // Writing the leftover made the folder young again, so its age is set a second time. The
      // file shows that a folder with something in it is reaped too.
      set_age(planted, c.age);
    }
    auto run = allocate_run("t", 1);
    if (c.reaped) {
      EXPECT_TRUE(run) << run.error();
      EXPECT_FALSE(fs::exists(planted));
    } else {
      ASSERT_FALSE(run);
      // The kept lease holds 4294967296 bytes, so the one byte asked for goes over the cap. This
      // message also shows that the lease was read and counted, not refused as malformed.
      EXPECT_EQ(run.error(), "Drelvaunt active runtime reservation quota is exhausted");
      EXPECT_TRUE(fs::exists(planted));
    }
  }
}

// A process killed while two validations ran leaves both runs with their leases. The next
// allocation knows at once that their owner is gone: it succeeds, and their copies go with them.
TEST_F(RunAllocations, RunsOfAKilledProcessAreReapedAtOnce) {
  // The pipe tells the parent when both runs exist, so the kill cannot come too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto first = allocate_run("validate", 2147483648);
    // Together the two runs reserve the whole cap, so the parent's later request for one byte fits
    // only if both have been reaped.
    auto second = allocate_run("validate", 2147483648);
    // The result goes to the parent as one byte, because a gtest failure recorded in the child
    // would not reach the parent's test result.
    const char ok = first && second ? '1' : '0';
    if (first && second) {
      test::write_file(first->path() / "copy", "project copy");
      test::write_file(second->path() / "copy", "project copy");
    }
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();  // killed here, with both runs still held
  }
  ::close(ready[1]);
  char ok = 0;
  // The parent has closed its own write end, so a child that dies early gives end of file here and
  // not an endless wait.
  const bool told = ::read(ready[0], &ok, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  // A killed child that has not been waited for is still in the process table under its pid.
  // Waiting here makes the owner really gone before the next allocation judges it.
  int status = 0;
  ::waitpid(child, &status, 0);
  // Checked only after the kill and the wait, so that a failure here leaves no child paused for
  // ever.
  ASSERT_TRUE(told && ok == '1') << "the child could not allocate its two runs";
  const std::vector<std::string> left = test::names_in(runs());
  // The names are taken before the next allocation, which is expected to remove both.
  ASSERT_EQ(left.size(), 2u);

  auto run = allocate_run("validate", 1);
  ASSERT_TRUE(run) << run.error();
  for (const auto& name : left) EXPECT_FALSE(fs::exists(runs() / name)) << name;
  EXPECT_EQ(test::names_in(runs()), std::vector<std::string>{run->run_folder().filename().string()});
}

// Goes through what a release may find in place of its run: the run as it was made, a lease that
// is no longer a file, nothing at all, and folders that are not direct children of runs.
TEST_F(RunAllocations, ReleaseDeletesOnlyItsOwnFolder) {
  auto a = allocate_run("a", 10);
  auto b = allocate_run("b", 10);
  ASSERT_TRUE(a && b);
  fs::path a_path = a->run_folder(), b_path = b->run_folder();
  // A file in the work folder, so the release has to delete a tree and not just an empty folder.
  write_file(a->path() / "file", "x");
  { RunAllocation dropped = std::move(*a); }
  EXPECT_FALSE(fs::exists(a_path));
  EXPECT_TRUE(fs::exists(b_path / run_lease_file_name));

  // A lease replaced by a folder: not a run any more, left alone.
  fs::remove(b_path / run_lease_file_name);
  // A folder in the lease's place makes the run fail the check for a regular lease file, so the
  // release keeps its hands off the whole run.
  fs::create_directories(b_path / run_lease_file_name);
  { RunAllocation dropped = std::move(*b); }
  EXPECT_TRUE(fs::exists(b_path));
  fs::remove_all(b_path);

  // Already gone: nothing to do, nothing to fail.
  auto c = allocate_run("c", 10);
  ASSERT_TRUE(c);
  // The destructor has no way to report an error, so a missing folder has to pass quietly.
  fs::remove_all(c->run_folder());
  { RunAllocation dropped = std::move(*c); }

  // A leased folder outside runs, and runs itself reached through a link, are never deleted.
  fs::path outside = env_.root() / "outside";
  fs::create_directories(outside);
  // The lease is valid and names this process, so only the folder's place outside runs can keep it
  // from being deleted.
  write_file(outside / run_lease_file_name, own_lease(1));
  { RunAllocation foreign(outside, 1); }
  EXPECT_TRUE(fs::exists(outside / run_lease_file_name));
  write_file(runs() / run_lease_file_name, own_lease(1));
  // Through the link, runs looks like a leased run folder of its own. Taking that at face value
  // would delete every run in it.
  fs::create_directory_symlink(runs(), env_.root() / "runs-link");
  { RunAllocation whole(env_.root() / "runs-link", 1); }
  EXPECT_TRUE(fs::exists(runs() / run_lease_file_name));
  fs::remove(runs() / run_lease_file_name);
}

// Whatever a child does to the lease of a live run of this process, the run stays this process's
// own: other allocations count its reservation and go on, its lease is put back, it is never
// reaped on a lease's word, and its release deletes it.
TEST_F(RunAllocations, AChildCannotTakeAnOwnRunAway) {
  // Each tamper gets the path of the lease and is applied twice: once before another allocation
  // looks at the run, and once more before the run is released.
  struct Case {
    const char* what;
    std::function<void(const fs::path& lease)> tamper;
  } cases[] = {
      {"lease removed", [](const fs::path& lease) { fs::remove(lease); }},
      {"lease emptied", [](const fs::path& lease) { write_file(lease, ""); }},
      {"lease replaced by a folder", [](const fs::path& lease) {
         fs::remove(lease);
         fs::create_directories(lease / "inside");
       }},
      {"lease replaced by a link", [&](const fs::path& lease) {
         write_file(env_.root() / "planted", own_lease(1));
         fs::remove(lease);
         fs::create_symlink(env_.root() / "planted", lease);
       }},
      // A dead owner on an old folder would have it reaped under the run that still uses it.
      {"lease naming a dead owner, folder old", [](const fs::path& lease) {
         write_file(lease, "pid=" + std::to_string(dead_pid) + "\nprocessIdentity=1\nreservedMaxBytes=1\n");
         set_age(lease.parent_path(), 30000);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_runs();
    // Half the cap, so that a second request of the same size fits or fails depending on what this
    // run is counted as.
    auto run = allocate_run("process", 2147483648);
    ASSERT_TRUE(run) << run.error();
    const fs::path folder = run->run_folder();
    // Shows later whether the run was reaped while it was still in use.
    write_file(run->path() / "work-file", "x");
    c.tamper(folder / run_lease_file_name);

    auto next = allocate_run("next", 1);
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(fs::exists(run->path() / "work-file"));
    // The lease is back with the full reservation, whatever took its place, even a folder with
    // something in it.
    EXPECT_EQ(read_file(folder / run_lease_file_name), own_lease(2147483648));
    // Its whole reservation still counts.
    auto over = allocate_run("over", 2147483648);
    // 2147483648 + 1 for "next" + 2147483648 is 4294967297, one byte over the cap. Had the run
    // counted for the 1 byte that the changed lease claims, this would have fitted.
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Drelvaunt active runtime reservation quota is exhausted");

    // The allocation above put the lease back, so it is damaged again to make the release itself
    // face it.
    c.tamper(folder / run_lease_file_name);
    { RunAllocation dropped = std::move(*run); }
    auto after = allocate_run("after", 1);
    ASSERT_TRUE(after) << after.error();
    // Looked at after one more allocation, so the folder may go either with the release or with
    // that allocation.
    EXPECT_FALSE(fs::exists(folder));
  }
  // Putting the lease back has to replace the link. Writing through it would have left a
  // reservation of 2147483648 in this file.
  EXPECT_EQ(read_file(env_.root() / "planted"), own_lease(1)) << "written through the link";
  // The same folder name holding another folder is not the run any more: the lease rules apply.
  clear_runs();
  auto run = allocate_run("process", 1);
  ASSERT_TRUE(run) << run.error();
  const fs::path folder = run->run_folder();
  // Made before the old one goes, so that it cannot be given the old folder's inode number.
  const fs::path other = folder.parent_path().parent_path() / "other-folder";
  fs::create_directories(other);
  fs::remove_all(folder);
  fs::rename(other, folder);
  // Ten seconds is below the 300 after which a folder without a lease is reaped, so the allocation
  // has to stop at it.
  set_age(folder, 10);
  auto next = allocate_run("next", 1);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), "Drelvaunt run is missing its ownership lease");
  { RunAllocation dropped = std::move(*run); }
  // The release must notice that the folder under its name is not the one it made, and leave it.
  EXPECT_TRUE(fs::exists(folder));
}

// A release moves its folder out of runs under the allocation lock and deletes it afterwards, so
// an allocation never finds a run half deleted (its lease gone, its folder still there).
TEST_F(RunAllocations, ReleasingABigRunNeverBreaksOtherAllocations) {
  auto big = allocate_run("big", 1 << 30);
  ASSERT_TRUE(big) << big.error();
  // Twenty thousand files make the deletion long enough for other allocations to fall into it.
  for (int d = 0; d < 20; ++d) {
    fs::path dir = big->path() / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 1000; ++f) write_file(dir / ("f" + std::to_string(f)), "x");
  }
  const fs::path big_path = big->run_folder();

  std::atomic<bool> releasing{false}, released{false};
  std::atomic<int> during{0}, failed{0};
  std::mutex errors_mutex;
  std::set<std::string> errors;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!released) {
        // Read before the allocation starts. Read after it, the flag could be set for a call that
        // was over before the release began.
        const bool overlapping = releasing;
        auto run = allocate_run("loop", 1);
        if (!run) {
          ++failed;
          // Three threads may report at once, and a std::set cannot take inserts from several
          // threads without a lock.
          std::lock_guard lock(errors_mutex);
          errors.insert(run.error());
        } else if (overlapping) {
          ++during;
        }
        // The run is still held during this sleep and is released at the end of the pass, so the
        // loops also mix small releases into the big one.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // Lets the three loops get going before the release starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  releasing = true;
  { RunAllocation dropped = std::move(*big); }
  // Allocations keep going while the deletion finishes outside the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  released = true;
  // After the joins no thread touches the errors any more, so they can be read below without the
  // mutex.
  for (auto& th : threads) th.join();

  // The message is built only if the check fails, and then the set holds at least one error to
  // show.
  EXPECT_EQ(failed, 0) << *errors.begin();
  EXPECT_GT(during, 0) << "no allocation overlapped the release";
  EXPECT_FALSE(fs::exists(big_path));
  EXPECT_TRUE(test::names_in(runs()).empty());
  const fs::path trash = env_.root() / "runtime/trash";
  // The trash folder need not exist, but if it does, it has to be empty.
  if (fs::exists(trash)) {
    EXPECT_TRUE(test::names_in(trash).empty());
  }
}

// Trash that a crash left mid-delete goes at the next allocation, unless a live process is still
// deleting it.
TEST_F(RunAllocations, TrashLeftByACrashGoesAtTheNextAllocation) {
  const fs::path trash = env_.root() / "runtime/trash";
  // Names in the trash begin with the pid and the identity of the process that is deleting them.
  const std::string own = std::to_string(::getpid()) + "-" + std::to_string(*process_identity(::getpid()));
  // Process 1 is a live owner other than this process, so its entry must be left to it.
  auto init_identity = process_identity(1);
  ASSERT_TRUE(init_identity);
  struct Case {
    std::string name;
    bool kept;
  } cases[] = {
      {std::to_string(dead_pid) + "-1-process-0123", false},
      {std::to_string(::getpid()) + "-1-process-4567", false},  // an earlier process with our pid
      {own + "-process-89ab", false},                            // ours, but nobody is deleting it
      {"not-a-trash-name", false},
      {"0-0-process-cdef", false},
      {"1-" + std::to_string(*init_identity) + "-process-live", true},
  };
  for (const auto& c : cases) {
    test::put_file(trash / c.name / "sub" / "file", "left over");
    // The lease names this live process in every entry, yet most of them have to go: the entry's
    // name decides, not the lease inside.
    write_file(trash / c.name / run_lease_file_name, own_lease(1));
  }
  write_file(trash / "stray-file", "x");

  // No entry is deleted by the test itself. This one allocation does all the clearing.
  auto run = allocate_run("t", 1);
  ASSERT_TRUE(run) << run.error();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(trash / c.name), c.kept) << c.name;
  EXPECT_FALSE(fs::exists(trash / "stray-file"));
  std::vector<std::string> left = test::names_in(trash);
  EXPECT_EQ(left, std::vector<std::string>{"1-" + std::to_string(*init_identity) + "-process-live"});
}

// When the lock cannot be had, the folder stays leased until an allocation of this process takes
// the lock and moves it out: never deleted without the lock.
TEST_F(RunAllocations, ReleaseWithoutTheLockWaitsForTheNextAllocation) {
  auto run = allocate_run("held", 10);
  ASSERT_TRUE(run) << run.error();
  const fs::path path = run->run_folder();
  // The planted lock names this live process with its right identity and is fresh, so nobody may
  // take it over and the release gives up waiting for it.
  const fs::path lock_file = env_.root() / "runtime/.run-allocation.lock";
  write_file(lock_file, "pid=" + std::to_string(::getpid()) + "\nprocessIdentity=" +
                            std::to_string(*process_identity(::getpid())) + "\n");
  { RunAllocation dropped = std::move(*run); }
  EXPECT_TRUE(fs::exists(path / run_lease_file_name)) << "deleted without the lock";
  // No lock object stands behind the planted file, so it has to be removed by hand.
  fs::remove(lock_file);

  auto next = allocate_run("next", 10);
  ASSERT_TRUE(next) << next.error();
  EXPECT_FALSE(fs::exists(path));
  // Exactly one name is left, so the first run was moved out by the allocation that also made the
  // new one.
  EXPECT_EQ(test::names_in(runs()), std::vector<std::string>{next->run_folder().filename().string()});
}

TEST_F(RunAllocations, QuotaCheckMeasuresTheRunFolder) {
  // 536870912 bytes. Nothing is held back on disk for it: the limit shows only when
  // check_run_quota measures the folder.
  auto run = allocate_run("process", 536870912);
  ASSERT_TRUE(run) << run.error();
  fs::create_directories(run->path() / "deep/er");
  write_file(run->path() / "deep/er/f", std::string(1000, 'x'));
  auto used = check_run_quota(*run);
  ASSERT_TRUE(used) << used.error();
  // The walk starts at the run folder and not at the work folder, so the lease counts as well.
  EXPECT_EQ(*used, 1000u + fs::file_size(run->run_folder() / run_lease_file_name));

  // 600 << 20 is 629145600 bytes, above the reservation by its length alone, even though almost no
  // blocks are used.
  make_sparse(run->path() / "big", 600 << 20);
  used = check_run_quota(*run);
  ASSERT_FALSE(used);
  const std::uint64_t expected = 629145600u + 1000u + fs::file_size(run->run_folder() / run_lease_file_name);
  EXPECT_EQ(used.error(),
            "Drelvaunt runtime allocation quota is exhausted (used=" + std::to_string(expected) + ", max=536870912)");

  // Without this the big file would still be over the quota and could hide the error for the link.
  fs::remove(run->path() / "big");
  fs::create_symlink("/etc/hostname", run->path() / "deep/link");
  used = check_run_quota(*run);
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error(), "Drelvaunt runtime contains a link entry");
}

TEST_F(RunAllocations, UsageWalk) {
  fs::path tree = env_.root() / "tree";
  fs::create_directories(tree / "a/b");
  write_file(tree / "one", std::string(10, 'x'));
  write_file(tree / "a/b/two", std::string(20, 'x'));
  make_sparse(tree / "a/sparse", 1 << 30);  // apparent length, not blocks
  auto total = measure_usage(tree, 100);
  ASSERT_TRUE(total) << total.error();
  // 10 + 20 + 1073741824: the two small files and the full length of the sparse one. Folders add
  // nothing to the bytes but do count as entries.
  EXPECT_EQ(*total, 30u + (1u << 30));

  // Five entries: one, a, a/b, a/b/two, a/sparse.
  EXPECT_TRUE(measure_usage(tree, 5));
  // The limit is inclusive: five entries pass with 5 and fail with 4. The top folder is not one of
  // them.
  auto over = measure_usage(tree, 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            "Drelvaunt runtime entry limit is exhausted (more than 4 files and folders below " + tree.string() + ")");

  auto missing = measure_usage(env_.root() / "nope", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not inspect Drelvaunt runtime usage: " + os_error_text(ENOENT));

  // A fifo is neither file, folder nor link, and one such entry makes the whole walk fail.
  ASSERT_EQ(::mkfifo((tree / "a/fifo").c_str(), 0600), 0);
  auto fifo = measure_usage(tree, 100);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "Drelvaunt runtime contains a non-regular entry");
}

TEST_F(RunAllocations, UsageWalkCountsLinksByTheirOwnSizeWhenAsked) {
  fs::path tree = env_.root() / "project";
  fs::path outside = env_.root() / "outside";
  fs::create_directories(tree / "node_modules/.bin");
  fs::create_directories(outside / "dir");
  // Each target is 1 GiB long, so a walk that followed even one link would be plain to see in the
  // total.
  make_sparse(outside / "huge", 1 << 30);
  make_sparse(outside / "dir/also-huge", 1 << 30);
  write_file(tree / "package.json", "{}");
  const std::string file_target = (outside / "huge").string();
  const std::string dir_target = (outside / "dir").string();
  fs::create_symlink(file_target, tree / "node_modules/.bin/tool");
  fs::create_directory_symlink(dir_target, tree / "node_modules/linked-dir");
  // A link to nothing can still be measured, because its own size does not depend on its target.
  fs::create_symlink("missing-target", tree / "node_modules/.bin/dangling");

  auto refused = measure_usage(tree, 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Drelvaunt runtime contains a link entry");

  auto counted = measure_usage(tree, 100, LinkEntries::CountOwnSize);
  ASSERT_TRUE(counted) << counted.error();
  // The size of a link is the length of the target path stored in it. The 2 is for the "{}" in
  // package.json.
  EXPECT_EQ(*counted, 2u + file_target.size() + dir_target.size() + std::string("missing-target").size());
}

TEST_F(RunAllocations, DiskHeadroom) {
  EXPECT_TRUE(check_disk_headroom(env_.root(), 0));
  // 1 << 62 is the 4611686018427387904 in the message, more than any real disk has free.
  auto r = check_disk_headroom(env_.root(), std::uint64_t{1} << 62);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::regex_match(r.error(), std::regex(R"(Drelvaunt runtime disk headroom is insufficient \(free=\d+, required reserve=4611686018427387904, minimum free=1073741824\))")))
      << r.error();
  // A reserve that saturates when the minimum is added still fails rather than wrapping round.
  EXPECT_FALSE(check_disk_headroom(env_.root(), UINT64_MAX));

  // System calls end a path at the first NUL, so without a check the answer would be for the
  // shorter path before it.
  std::string with_nul = env_.root().string();
  with_nul.push_back('\0');
  r = check_disk_headroom(fs::path(with_nul), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Drelvaunt runtime path contains a NUL byte");
}

}  // namespace
}  // namespace qd
