#pragma once
// Starting and ending child programs from a process that runs many threads (GTK, WebKit, the
// task pool). Everything the child needs is prepared before fork, so between fork and exec the
// child makes system calls only; exec failures come back over a close-on-exec pipe; the child is
// held by a pidfd, so signals and the final wait can never reach a process that merely reuses
// its number.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace qd::pty_detail {

enum class ChildGroup {
  // A new session whose controlling terminal is the child's standard input (a terminal).
  SessionWithTerminal,
  // A new process group of its own, no terminal.
  OwnGroup,
};

struct ChildLaunch {
  std::string program;  // a path, or a name looked up in the PATH of env
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value", the child's whole environment
  std::optional<std::string> cwd;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  ChildGroup group = ChildGroup::OwnGroup;
};

// A started child, shared by whoever may end it and whoever waits for it.
class ChildProcess {
 public:
  // Fails with the operating-system text of the reason the program could not be started.
  static Result<std::shared_ptr<ChildProcess>> start(const ChildLaunch& launch);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Readable once the child has ended.
  int pidfd() const { return pidfd_.get(); }
  // Readable after request_end, so a waiter blocked on the pidfd wakes up to escalate.
  int wake_fd() const { return wake_.get(); }

  // Signals the child's process group (its own group: it leads it). Never reaches another
  // process: the group is addressed through the pidfd, or by number only while the leader is
  // not reaped yet and therefore still holds that number.
  void signal_group(int sig);

  // Records that the child is to end and wakes whoever waits on wake_fd; that waiter sends the
  // hang-up and, once the grace period has passed, SIGKILL, so the caller never waits for
  // either. foreground is the terminal's foreground group at the time of the request. Only the
  // first request counts.
  void request_end(std::chrono::milliseconds grace, std::optional<pid_t> foreground = std::nullopt);
  bool end_requested() const;
  // The moment SIGKILL is due, when an end was requested.
  std::optional<std::chrono::steady_clock::time_point> kill_due() const;
  std::optional<pid_t> foreground_group() const;

  // Waits up to timeout for the child to end (without reaping it). Negative: no limit.
  bool wait_ended(std::chrono::milliseconds timeout) const;
  // Reaps the ended child: its exit code, 128 + the signal for a child ended by a signal, or
  // nothing when waiting failed. Call once, after the child has ended.
  std::optional<int> reap();

 private:
  ChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd wake);

  pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd wake_;
  mutable std::mutex mutex_;  // orders signalling against reaping
  bool reaped_ = false;
  std::optional<std::chrono::steady_clock::time_point> kill_due_;
  std::optional<pid_t> foreground_;
};

// The candidates execve tries for a program, as execvp would: the program itself when it holds
// a slash, else each folder of path_value joined with it.
std::vector<std::string> program_candidates(const std::string& program, const std::string& path_value);

}  // namespace qd::pty_detail
