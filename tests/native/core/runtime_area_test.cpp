/*
 * Tests where the runtime root is put, how a process is told from a later one with the same pid,
 * and how lock files keep work below the root to one holder at a time. These build on each other:
 * a lock file lies in the root and records its holder's pid and identity, and the next caller
 * judges by them and by the file's age whether to wait or take over. Tests that plant a lock file
 * call runtime_root() first, so that the folder exists. Contention is tried with real threads and
 * forked processes.
 */
#include "core/runtime_area.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/decimal.hpp"
#include "core/paths.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::set_age;
using test::write_file;
using namespace std::chrono_literals;

constexpr std::uint64_t no_such_pid = 4194305;  // above the largest pid_max Linux allows

// Two readings for the same process agree, so adding 1 to this gives a pid whose recorded owner is
// gone.
std::uint64_t own_identity() { return *process_identity(::getpid()); }

// The test root lives in /tmp; TMPDIR points at a sibling folder so that the runtime root below
// the test root is not inside the temp folder.
class RuntimeArea : public ::testing::Test {
 protected:
  fs::path runtime() const { return env_.root() / "runtime"; }

  test::TempEnv env_;
  // Has to stay below env_, from which it is initialised: members are built in the order of their
  // declaration.
  const fs::path tmp_ = env_.tmp();
};

TEST_F(RuntimeArea, RootIsChosenFromTheEnvironmentOnEveryCall) {
  auto root = runtime_root();
  ASSERT_TRUE(root) << root.error();
  // canonical() throws for a path that does not exist, so this also shows that the call created
  // the folder.
  EXPECT_EQ(*root, fs::canonical(runtime()));
  EXPECT_EQ(fs::status(*root).permissions(), fs::perms::owner_all);

  // An empty override falls back to the cache folder.
  env_.set("QUELMARIS_DRELVAUNT_RUNTIME_ROOT", "");
  root = runtime_root();
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, fs::canonical(env_.home() / ".cache/Quelmaris/Drelvaunt/runtime"));

  // A relative cache folder is ignored in favour of .cache in the home folder.
  env_.set("XDG_CACHE_HOME", "relative/cache");
  env_.set("HOME", (env_.root() / "other-home").string());
  root = runtime_root();
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, fs::canonical(env_.root() / "other-home/.cache/Quelmaris/Drelvaunt/runtime"));
  // The second call meets the folder that the first one made and must give the same answer.
  EXPECT_EQ(runtime_root(), root);
}

TEST_F(RuntimeArea, RootChecks) {
  fs::create_directories(env_.root() / "real/inner");
  fs::create_symlink(env_.root() / "real", env_.root() / "linked");
  fs::create_symlink(tmp_, env_.root() / "to-tmp");
  fs::create_directories(env_.root() / "tmpsibling");
  write_file(env_.root() / "plain", "x");
  fs::create_directories(env_.root() / "foreign");
  // Giving a folder to another user takes root rights, so the test stops here without them.
  ASSERT_EQ(::chown((env_.root() / "foreign").c_str(), 54321, 54321), 0);

  const std::string temp_msg = "Drelvaunt runtime root cannot be the shared operating-system temp directory";
  const std::string link_msg = "Drelvaunt runtime root must be a real directory, not a link";
  // The folders and links above are shared by all cases, and each case sets both variables afresh,
  // since the temp folder that a root is held against depends on TMPDIR.
  struct Case {
    std::string root;
    std::optional<std::string> tmpdir;  // nullopt: unset
    std::string expected;               // "" = accepted
  } cases[] = {
      {"relative/root", tmp_.string(), "Drelvaunt runtime root must be an absolute per-user path"},
      {tmp_.string(), tmp_.string(), temp_msg},
      {tmp_.string() + "//./deep/er", tmp_.string(), temp_msg},
      {"/tmp/qd-runtime-inside", std::nullopt, temp_msg},
      {"/tmp", std::nullopt, temp_msg},
      // A name that merely starts with the temp folder's name is another folder.
      {(env_.root() / "tmpsibling/rt").string(), tmp_.string(), ""},
      // Reaching the temp folder through a link is still the temp folder.
      {(env_.root() / "to-tmp/rt").string(), tmp_.string(), temp_msg},
      {(env_.root() / "linked").string(), tmp_.string(), link_msg},
      {(env_.root() / "linked/inner").string(), tmp_.string(), ""},
      {(env_.root() / "foreign").string(), tmp_.string(), "Drelvaunt runtime root must be owned by the current user"},
      {(env_.root() / "plain").string(), tmp_.string(), "Could not create Drelvaunt runtime root: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    env_.set("QUELMARIS_DRELVAUNT_RUNTIME_ROOT", c.root);
    env_.set("TMPDIR", c.tmpdir);
    auto root = runtime_root();
    if (c.expected.empty()) {
      ASSERT_TRUE(root) << root.error();
      EXPECT_EQ(*root, fs::canonical(c.root));
    } else {
      ASSERT_FALSE(root);
      // Only the start is compared, because the case with a plain file goes on with the system's
      // own error text.
      EXPECT_TRUE(root.error().starts_with(c.expected)) << root.error();
    }
  }
  // A root reached through a linked parent comes back resolved.
  env_.set("TMPDIR", tmp_.string());
  env_.set("QUELMARIS_DRELVAUNT_RUNTIME_ROOT", (env_.root() / "linked/inner").string());
  // Only the last part of a root may not be a link. A linked parent is allowed, and the returned
  // path names the real folder.
  EXPECT_EQ(*runtime_root(), env_.root() / "real/inner");
}

TEST_F(RuntimeArea, ExistingRootIsMadePrivate) {
  fs::create_directories(runtime());
  // 0755 lets others read the folder, and an existing root must be narrowed, not just a new one
  // created private.
  fs::permissions(runtime(), fs::perms(0755));
  ASSERT_TRUE(runtime_root());
  EXPECT_EQ(fs::status(runtime()).permissions(), fs::perms(0700));
  auto log = log_file_path();
  ASSERT_TRUE(log) << log.error();
  EXPECT_EQ(*log, fs::canonical(runtime()) / "logs" / "drelvaunt.log");
  EXPECT_TRUE(fs::is_directory(runtime() / "logs"));
  // Asking for the path makes the logs folder but not the log file.
  EXPECT_FALSE(fs::exists(*log));
}

TEST(ProcessIdentity, ParsesTheStartTimeAfterTheLastParenthesis) {
  // Fields 3..21 are 19 fields, the 20th after ") " is the start time.
  const std::string fields = "S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 ";
  // The name in parentheses may itself hold ") ", as in "(a) b (c) d)", so the fields are counted
  // from the last one. In the failing cases the number is missing, ends in a letter, is 2^64 and
  // so one too large, or there is no parenthesis at all.
  struct Case {
    std::string text;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"42 (bash) " + fields + "987654 99 100", 987654},
      {"42 (a) b (c) d) " + fields + "123 99", 123},
      {"42 (x) " + fields + "+77", 77},
      {"42 (x) " + fields, std::nullopt},
      {"42 (x) " + fields + "12a", std::nullopt},
      {"42 (x) " + fields + "18446744073709551616", std::nullopt},
      {"42 x " + fields + "5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_process_identity(c.text), c.expected) << c.text;

  auto own = process_identity(::getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(process_identity(::getpid()), own);
  EXPECT_FALSE(process_identity(static_cast<pid_t>(no_such_pid)));
}

TEST(ProcessIdentity, ReadsAChildWhoseNameHoldsParentheses) {
  test::TempEnv env;
  fs::path odd = env.root() / "a) b) c";
  // The kernel takes the command name from the file name, so a copy of sleep under this name puts
  // the parentheses into /proc.
  fs::copy_file("/bin/sleep", odd);
  fs::permissions(odd, fs::perms(0755));
  pid_t child = ::fork();
  if (child == 0) {
    ::execl(odd.c_str(), odd.c_str(), "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // Wait until the exec has replaced the command name.
  std::string stat;
  // At most 200 rounds of 5 ms, about one second, so a failed exec ends in a failed check and not
  // in a hang.
  for (int i = 0; i < 200 && stat.find("a) b) c") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
    stat = read_file(fs::path("/proc") / std::to_string(child) / "stat");
  }
  // Read before the kill, while the process still has its entry in /proc.
  auto id = process_identity(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked after the child has been killed and waited for, so that a failure leaves no sleep
  // process behind.
  ASSERT_NE(stat.find("a) b) c"), std::string::npos);
  ASSERT_TRUE(id);
  // Equality is allowed because start times are counted in clock ticks, and both processes may
  // start within the same one.
  EXPECT_GE(*id, own_identity());  // started after this process
}

TEST(PidAlive, ExistingProcessesOnly) {
  EXPECT_TRUE(pid_alive(static_cast<std::uint64_t>(::getpid())));
  EXPECT_TRUE(pid_alive(1));
  EXPECT_FALSE(pid_alive(no_such_pid));
  EXPECT_FALSE(pid_alive(0));
  // Cut down to a signed 32-bit number this would be -1294967296, and kill() takes negative
  // numbers for groups.
  EXPECT_FALSE(pid_alive(3000000000u));  // as a pid_t this would name a process group
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // A child that has ended keeps its pid until it is waited for, so the wait above has to come
  // first.
  EXPECT_FALSE(pid_alive(static_cast<std::uint64_t>(child)));
}

TEST(DecimalParsing, PlusSignAndDigitsOnly) {
  EXPECT_EQ(parse_decimal_u64("+12"), 12u);
  EXPECT_EQ(parse_decimal_u64("18446744073709551615"), UINT64_MAX);
  // Blanks on either side are refused, not trimmed, and one more than the largest value fails
  // instead of wrapping round to 0.
  for (const char* bad : {"", "+", "-", "-1", " 1", "1 ", "1x", "18446744073709551616", "++1"})
    EXPECT_FALSE(parse_decimal_u64(bad)) << bad;
  EXPECT_EQ(parse_decimal_u32("4294967295"), UINT32_MAX);
  EXPECT_FALSE(parse_decimal_u32("4294967296"));
}

TEST_F(RuntimeArea, LockFileHoldsPidAndIdentityUntilDropped) {
  fs::path file = runtime() / ".run-allocation.lock";
  {
    auto lock = lock_runtime_area("run-allocation");
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(read_file(file),
              "pid=" + std::to_string(::getpid()) + "\nprocessIdentity=" + std::to_string(own_identity()) + "\n");
    // The moved-from lock is destroyed as well, so the move must pass on the duty to delete the
    // file: it stays until the block ends.
    RuntimeAreaLock moved = std::move(*lock);
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file));
}

// Every file here is more than 300 seconds old, and none names a running process with its right
// identity. Text that cannot be read counts as no holder.
TEST_F(RuntimeArea, StaleLocksAreTakenOver) {
  ASSERT_TRUE(runtime_root());
  struct Case {
    const char* what;
    std::string content;
    long long age;
  } cases[] = {
      {"dead holder", "pid=" + std::to_string(no_such_pid) + "\nprocessIdentity=1\n", 301},
      {"bare pid of a dead holder", std::to_string(no_such_pid) + "\n", 400},
      {"recycled pid", "pid=" + std::to_string(::getpid()) + "\nprocessIdentity=" + std::to_string(own_identity() + 1) + "\n", 301},
      {"unreadable content", "garbage\n", 301},
      {"empty file", "", 301},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path file = runtime() / ".stale.lock";
    write_file(file, c.content);
    // Set after the write, which would otherwise make the file new again.
    set_age(file, c.age);
    auto start = std::chrono::steady_clock::now();
    auto lock = lock_runtime_area("stale");
    ASSERT_TRUE(lock) << lock.error();
    // Waiting out all attempts takes about two seconds, so this shows that the takeover came early
    // and not at the end of the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_NE(read_file(file), c.content);
  }
}

// The reverse of the takeover: age does not help against a living holder, and a dead one is still
// respected at 290 seconds or with a time in the future.
TEST_F(RuntimeArea, LiveYoungOrFutureLocksMakeTheAreaBusy) {
  ASSERT_TRUE(runtime_root());
  const std::string own = "pid=" + std::to_string(::getpid()) + "\nprocessIdentity=" + std::to_string(own_identity()) + "\n";
  const std::string dead = "pid=" + std::to_string(no_such_pid) + "\nprocessIdentity=1\n";
  struct Case {
    std::string name, content;
    long long age;
  } cases[] = {
      {"live", own, 1000},
      {"live-bare-pid", std::to_string(::getpid()) + "\n", 1000},
      {"dead-but-young", dead, 290},
      {"dead-in-future", dead, -3600},
  };
  for (const auto& c : cases) {
    write_file(runtime() / ("." + c.name + ".lock"), c.content);
    set_age(runtime() / ("." + c.name + ".lock"), c.age);
  }
  // Each case waits out its 100 attempts (about 2 s); run them side by side.
  std::vector<std::string> results(std::size(cases));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(cases); ++i)
    threads.emplace_back([&, i] {
      auto lock = lock_runtime_area(cases[i].name);
      // Each thread writes to its own element, and the vector has its full size before the threads
      // start, so no lock is needed.
      results[i] = lock ? "acquired" : lock.error();
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(results[i], "Drelvaunt runtime area is busy") << cases[i].name;
    // Giving up must leave the other holder's file exactly as it was.
    EXPECT_EQ(read_file(runtime() / ("." + cases[i].name + ".lock")), cases[i].content) << cases[i].name;
  }
}

TEST_F(RuntimeArea, HalfWrittenLockIsRemoved) {
  ASSERT_TRUE(runtime_root());
  // A file size limit makes the write of the lock's lines fail part-way.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Going over the limit normally kills the process with this signal. When it is ignored, the
  // write returns EFBIG.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Eight bytes are too few for the pid and identity lines. Only the soft limit is lowered, so it
  // can be raised again.
  small.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto lock = lock_runtime_area("half");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), "Could not record Drelvaunt runtime lock: " + os_error_text(EFBIG));
  EXPECT_FALSE(fs::exists(runtime() / ".half.lock"));
  // A file left by the failed attempt would be young, and this second attempt would find the area
  // busy.
  EXPECT_TRUE(lock_runtime_area("half"));
}

// The danger is a thread that judges the file stale, is overtaken, and then deletes the new lock
// of the thread that was faster.
TEST_F(RuntimeArea, ThreadsJudgingTheSameStaleLockNeverBothHoldIt) {
  ASSERT_TRUE(runtime_root());
  fs::path file = runtime() / ".race.lock";
  std::atomic<int> inside{0}, most{0}, failures{0};
  for (int round = 0; round < 15; ++round) {
    write_file(file, "pid=" + std::to_string(no_such_pid) + "\nprocessIdentity=1\n");
    set_age(file, 1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        auto lock = lock_runtime_area("race");
        if (!lock) {
          ++failures;
          return;
        }
        int now = ++inside;
        int seen = most.load();
        // Raises the maximum without a mutex. When another thread changed it first, the failed
        // exchange loads the new value into seen and the comparison runs again.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Holding the lock for a moment gives a second holder the time to show up in the count.
        std::this_thread::sleep_for(1ms);
        --inside;
      });
    for (auto& t : threads) t.join();
  }
  // Exactly 1 also proves that the lock was taken at all: with no holder it would still be 0.
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(RuntimeArea, FourProcessesCountToExactlyTwoThousand) {
  ASSERT_TRUE(runtime_root());
  fs::path counter = env_.root() / "counter";
  write_file(counter, "0");
  std::vector<pid_t> children;
  for (int p = 0; p < 4; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int done = 0;
      for (int busy = 0; done < 500 && busy < 50;) {
        // Dropped at the end of each pass. That matters for the last one, since _exit runs no
        // destructors and would leave the file behind.
        auto lock = lock_runtime_area("counter");
        if (!lock) {
          ++busy;  // "busy" only means the others kept winning; try again
          continue;
        }
        // Read, add and write are three separate steps, so two holders at once could read the same
        // value and lose a count.
        long value = std::stol(read_file(counter));
        write_file(counter, std::to_string(value + 1));
        ++done;
      }
      ::_exit(done == 500 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 4 processes times 500 steps. An overlap that lost an update would leave a smaller number.
  EXPECT_EQ(read_file(counter), "2000");
  EXPECT_FALSE(fs::exists(runtime() / ".counter.lock"));
}

}  // namespace
}  // namespace qd
