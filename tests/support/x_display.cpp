/*
 * Runs an Xvfb server for a test and plays the user's answer to a keyring prompt on it. start
 * spawns the server and learns its display number through a pipe; the XDisplay owns the process
 * from then on, so a failed start also ends it through the destructor. answer_keyring_prompt hands
 * the display's name to a helper script, which does the typing.
 */
#include "support/x_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"

extern char** environ;

namespace qd::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::unique_ptr<XDisplay> XDisplay::start(const fs::path& dir) {
  fs::create_directories(dir);
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<XDisplay> x(new XDisplay());
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child, apart from the copy made on fd 3 below.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return nullptr;
  }
  // Xvfb picks a free display number and writes it to fd 3 once it accepts clients.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "xvfb.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // This must follow the opening of fd 1, so that stderr lands in the same log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = posix_spawnp(&x->pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // A pid of -1 skips the wait below and tells the destructor there is nothing to stop.
  if (rc != 0) x->pid_ = -1;
  std::string number;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // The number may arrive in pieces, so only the newline ends it. Each poll lasts at most 100 ms,
  // which keeps the deadline checked.
  while (x->pid_ > 0 && number.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // The parent's write end is closed, so a read of 0 means Xvfb has gone, and the wait ends
    // early.
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    ADD_FAILURE() << "Xvfb did not start: " << read_file(dir / "xvfb.log");
    return nullptr;
  }
  // Reading "99" and a newline gives ":99".
  x->name_ = ":" + number.substr(0, number.find('\n'));
  return x;
}

XDisplay::~XDisplay() {
  // kill with 0 or -1 would signal a whole group of processes, not one child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // waitpid returns 0 while the child still runs, and reaps it once it has ended.
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string answer_keyring_prompt(const XDisplay& display, PromptAnswer answer, const std::string& password,
                                  std::chrono::milliseconds not_before) {
  const std::string script = (tests_dir() / "support" / "answer-keyring-prompt").string();
  // The script takes seconds: 1500 ms becomes "1.500000".
  const std::string wait = std::to_string(static_cast<double>(not_before.count()) / 1000.0);
  std::vector<std::string> argv = {script};
  if (answer == PromptAnswer::ChoosePassword) argv.insert(argv.end(), {"password", password, wait});
  else argv.insert(argv.end(), {"cancel", wait});
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Works on a copy of the environment, so the test's own DISPLAY stays unchanged.
  gchar** env = g_environ_setenv(g_get_environ(), "DISPLAY", display.name().c_str(), TRUE);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, args.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, &error);
  g_strfreev(env);
  if (out) std::fputs(out, stdout);
  std::string result;
  if (!ran) result = std::string("could not run the script: ") + error->message;
  else if (!g_spawn_check_wait_status(status, nullptr)) result = "the script failed";
  // An empty result means success, so the script's output is added only to a failure.
  if (!result.empty()) result += std::string("\n") + (out ? out : "") + (err ? err : "");
  if (error) g_error_free(error);
  g_free(out);
  g_free(err);
  return result;
}

}  // namespace qd::test
