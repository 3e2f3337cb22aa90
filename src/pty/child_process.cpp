/*
 * Starts a program in its own session or process group and keeps a handle through which several
 * threads can signal it, ask for its end and collect its exit status. The parent prepares the
 * argument arrays and candidate paths, forks, and blocks on a pipe until the child has either
 * executed the program or sent back an errno. Ending is split: a request stores a deadline and
 * wakes the waiter, which then signals and reaps. One mutex guards the deadline, the foreground
 * group and the reaped flag.
 */
#include "pty/child_process.hpp"

#include "pty/pidfd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/child_setup.hpp"

namespace qd::pty_detail {
namespace {

#ifndef P_PIDFD
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif
// Marks descriptors close-on-exec instead of closing them at once, so the error pipe still works
// if execve fails.
constexpr unsigned kCloseRangeCloexec = 1U << 2;

// The child side of start(): only async-signal-safe calls from here to exec.
[[noreturn]] void exec_child(const ChildLaunch& launch, char* const* argv, char** sh_argv, char* const* envp,
                             const std::vector<std::string>& candidates, int err_fd) {
  // Either branch makes the child the leader of a group numbered like its pid, which signal_group
  // relies on when it signals the negated pid.
  if (launch.group == ChildGroup::SessionWithTerminal) {
    if (::setsid() < 0) child_setup::report_failure_and_exit(err_fd, errno);
  } else if (::setpgid(0, 0) < 0) {
    child_setup::report_failure_and_exit(err_fd, errno);
  }
  // A descriptor of -1 leaves the inherited stream in place.
  const int fds[3] = {launch.stdin_fd, launch.stdout_fd, launch.stderr_fd};
  for (int target = 0; target < 3; ++target)
    if (fds[target] >= 0 && ::dup2(fds[target], target) < 0) child_setup::report_failure_and_exit(err_fd, errno);
  // Has to follow both setsid, since only a session leader without a terminal can acquire one, and
  // the dup2 loop, since the terminal is addressed as descriptor 0.
  if (launch.group == ChildGroup::SessionWithTerminal && ::ioctl(0, TIOCSCTTY, 0) < 0) child_setup::report_failure_and_exit(err_fd, errno);
  // Descriptors that libraries opened without close-on-exec must not leak into the program.
  // Kernels before 5.11 lack the flag; ours are close-on-exec anyway.
  ::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);
  // What the user's shell and programs create is theirs to share as they always do.
  child_setup::reset_inherited_state();
  // Done before execve, so relative candidates such as "./tool" resolve against the new folder.
  if (launch.cwd && ::chdir(launch.cwd->c_str()) < 0) child_setup::report_failure_and_exit(err_fd, errno);

  int err = ENOENT;
  bool denied = false;
  for (const std::string& path : candidates) {
    ::execve(path.c_str(), argv, envp);
    err = errno;
    if (err == ENOEXEC) {
      // A script without an interpreter line runs under sh, as the shells and execvp do.
      sh_argv[1] = const_cast<char*>(path.c_str());
      ::execve("/bin/sh", sh_argv, envp);
      err = errno;
      break;
    }
    // A denied candidate does not end the search, but it is remembered: if /usr/local/bin/x is
    // denied and /usr/bin/x is missing, the reported error is EACCES rather than ENOENT.
    if (err == EACCES) {
      denied = true;
      continue;
    }
    if (err != ENOENT && err != ENOTDIR) break;
  }
  if (denied && (err == ENOENT || err == ENOTDIR)) err = EACCES;
  child_setup::report_failure_and_exit(err_fd, err);
}

}  // namespace

// For "ls", the value "/bin::/opt" gives "/bin/ls", "./ls" and "/opt/ls", in that order; an empty
// value gives just "./ls". An empty program gives no candidates, which start reports as ENOENT.
std::vector<std::string> program_candidates(const std::string& program, const std::string& path_value) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = path_value.find(':', start);
    std::string_view dir = std::string_view(path_value).substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry names the working folder, as execvp reads it.
    out.push_back(std::string(dir.empty() ? std::string_view(".") : dir) + "/" + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd wake)
    : pid_(pid), pidfd_(std::move(pidfd)), wake_(std::move(wake)) {}

ChildProcess::~ChildProcess() {
  // A child nobody reaped stays a zombie until the process ends; reap it if it has ended.
  std::lock_guard lock(mutex_);
  if (!reaped_) {
    // WNOHANG keeps the destructor from blocking on a child that is still running.
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
  }
}

Result<std::shared_ptr<ChildProcess>> ChildProcess::start(const ChildLaunch& launch) {
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  // execve reads NUL-terminated strings, so an embedded NUL would silently cut the value short.
  if (has_nul(launch.program) || (launch.cwd && has_nul(*launch.cwd))) return fail(os_error_text(EINVAL));
  for (const auto& a : launch.args)
    if (has_nul(a)) return fail(os_error_text(EINVAL));

  // Used when the child's environment has no PATH; with several entries the last one wins.
  std::string path_value = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : launch.env)
    if (e.starts_with("PATH=")) path_value = e.substr(5);
  const std::vector<std::string> candidates = program_candidates(launch.program, path_value);
  if (candidates.empty()) return fail(os_error_text(ENOENT));

  // These arrays borrow the strings of launch and must be complete before fork: another thread may
  // hold the allocator's lock at that moment, and the child could then never allocate.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launch.program.c_str()));
  for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> sh_argv;
  sh_argv.push_back(const_cast<char*>("sh"));
  sh_argv.push_back(nullptr);  // the script, filled in by the child
  for (const auto& a : launch.args) sh_argv.push_back(const_cast<char*>(a.c_str()));
  sh_argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) < 0) return fail(os_error_text(errno));
  UniqueFd err_read(err_pipe[0]);
  UniqueFd err_write(err_pipe[1]);
  // Created before fork, so a failure here leaves no child to clean up.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(os_error_text(errno));

  // No handler of the parent may run in the child before the child has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(launch, argv.data(), sh_argv.data(), envp.data(), candidates, err_write.get());
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The parent's copy of the write end must be closed before the read below, or a successful exec
  // would never show up as end of file.
  err_write.reset();
  if (pid < 0) return fail(os_error_text(fork_errno));

  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  // A full int means that the child failed before running the program; it is reaped here because
  // no ChildProcess will exist to do it. A successful exec closes the pipe and the read returns 0.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(child_errno));
  }
  // The child is ours and not reaped, so its number cannot have been reused yet.
  UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(e));
  }
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid, std::move(pidfd), std::move(wake)));
}

// The lock is held throughout, so reap cannot release the pid between the check of reaped_ and the
// kill.
void ChildProcess::signal_group(int sig) {
  std::lock_guard lock(mutex_);
  switch (pidfd_signal_group(pidfd_.get(), sig)) {
    case GroupSignal::Sent:
    case GroupSignal::Gone:
      return;
    case GroupSignal::Unsupported:
      break;
  }
  if (!reaped_) {
    // Unreaped, the leader still holds its number as process and group id.
    ::kill(-pid_, sig);
    return;
  }
  // Once reaped, the number may belong to another group, so only the pidfd is still used.
  pidfd_signal(pidfd_.get(), sig);
}

void ChildProcess::request_end(std::chrono::milliseconds grace, std::optional<pid_t> foreground) {
  {
    std::lock_guard lock(mutex_);
    // A later request can neither move the deadline nor replace the foreground group.
    if (kill_due_) return;
    kill_due_ = std::chrono::steady_clock::now() + grace;
    foreground_ = foreground;
  }
  const std::uint64_t one = 1;
  // Written after the deadline is stored, so a waiter woken by it finds kill_due already set.
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
}

bool ChildProcess::end_requested() const {
  std::lock_guard lock(mutex_);
  return kill_due_.has_value();
}

std::optional<std::chrono::steady_clock::time_point> ChildProcess::kill_due() const {
  std::lock_guard lock(mutex_);
  return kill_due_;
}

std::optional<pid_t> ChildProcess::foreground_group() const {
  std::lock_guard lock(mutex_);
  return foreground_;
}

// The time left is computed anew on each turn: a 500 ms wait interrupted after 200 ms polls for
// about 300 ms more. A timeout of zero checks once.
bool ChildProcess::wait_ended(std::chrono::milliseconds timeout) const {
  pollfd p{pidfd_.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int ms = -1;
    if (timeout.count() >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Waits with the mutex held, so calling it while the child still runs would block signal_group and
// request_end too. A second call returns nothing.
std::optional<int> ChildProcess::reap() {
  std::lock_guard lock(mutex_);
  if (reaped_) return std::nullopt;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED);
  } while (r < 0 && errno == EINTR);
  // Set even when waiting failed, so that signal_group stops using the bare number from here on.
  reaped_ = true;
  if (r < 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return info.si_status;
  // A child killed by SIGKILL, signal 9, gives 137.
  return 128 + info.si_status;
}

}  // namespace qd::pty_detail
