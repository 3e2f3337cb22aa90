// Start-up failures of the real program, seen from outside: exit status and the log line.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

// A user of this test's own: the thread limit counts every task of the user, so a user that other
// tests run programs as (npm as "nobody" has a dozen threads) would use up the limit before the
// program starts. A uid with no account and no process is taken.
bool has_tasks(uid_t uid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    struct stat st {};
    if (e.path().filename().string().find_first_not_of("0123456789") == std::string::npos &&
        ::stat(e.path().c_str(), &st) == 0 && st.st_uid == uid)
      return true;
  }
  return false;
}

uid_t unused_uid() {
  for (uid_t uid = 61000; uid < 62000; ++uid)
    if (::getpwuid(uid) == nullptr && !has_tasks(uid)) return uid;
  return 0;
}

// The program beside the tests folder of this build.
fs::path program_path() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "quelmaris-drelvaunt"; }

struct Outcome {
  int status = -1;
  std::string log;
};

// Runs the program as an unprivileged user allowed `threads` tasks in all, without a display,
// and ends it if it is still running after a while.
Outcome run_with_thread_limit(const test::TempEnv& env, uid_t user, rlim_t threads) {
  const fs::path runtime = env.root() / "rt";
  fs::remove_all(runtime);
  std::vector<std::string> vars = {"HOME=" + env.home().string(), "TMPDIR=" + env.tmp().string(),
                                   "QUELMARIS_DRELVAUNT_RUNTIME_ROOT=" + runtime.string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const std::string program = program_path().string();

  pid_t pid = ::fork();
  if (pid == 0) {
    // The limit counts every task of the user, so it is set after switching to that user.
    rlimit limit{threads, threads};
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0 || ::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(90);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(91);
  }
  Outcome out;
  if (pid < 0) return out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  out.status = status;
  out.log = test::read_file(runtime / "logs" / "drelvaunt.log");
  return out;
}

// The manifest thread cannot be started: the fatal message carries the system's text in the
// " (os error N)" form, and the process ends with 101. WebKit starts threads of its own while it
// loads, so the limit that first refuses the manifest thread is found by trying.
TEST(StartupFailure, ManifestThreadErrorNamesTheOsError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  if (!fs::exists(program_path())) GTEST_SKIP() << "the program is not built";
  const uid_t user = unused_uid();
  ASSERT_NE(user, 0u) << "no free uid between 61000 and 62000";
  test::TempEnv env;
  fs::permissions(env.root(), fs::perms(0755));
  for (const auto& e : fs::recursive_directory_iterator(env.root()))
    ASSERT_EQ(::lchown(e.path().c_str(), user, user), 0) << e.path();
  ASSERT_EQ(::chown(env.root().c_str(), user, user), 0);

  const std::string fatal = "unable to create thread with 8MiB stack: ";
  for (rlim_t threads = 1; threads <= 8; ++threads) {
    Outcome o = run_with_thread_limit(env, user, threads);
    const auto at = o.log.find(fatal);
    if (at == std::string::npos) continue;
    SCOPED_TRACE(o.log);
    EXPECT_NE(o.log.find("PANIC: panicked at "), std::string::npos);
    const auto line_end = o.log.find('\n', at);
    EXPECT_EQ(o.log.substr(at, line_end - at), fatal + "Resource temporarily unavailable (os error 11)");
    ASSERT_TRUE(WIFEXITED(o.status)) << o.status;
    EXPECT_EQ(WEXITSTATUS(o.status), 101);
    return;
  }
  FAIL() << "no thread limit made the manifest thread fail";
}

}  // namespace
}  // namespace qd
