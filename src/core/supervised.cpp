#include "core/supervised.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/child_setup.hpp"
#include "core/run_allocations.hpp"
#include "core/runtime_area.hpp"
#include "core/supervised_internal.hpp"
#include "core/supervised_usage.hpp"

namespace qd {

namespace {

constexpr auto poll_period = std::chrono::seconds(2);
// How often the memory and the held files of a run's processes are counted: each count reads
// every process's entry in /proc, so far below the bounds seldom, near them often. A process
// can take gigabytes in a second: the next count comes before the room left could be filled at
// that rate.
constexpr auto min_sample_period = std::chrono::milliseconds(100);
constexpr auto max_sample_period = std::chrono::milliseconds(1000);
constexpr std::uint64_t fastest_fill_bytes_per_second = 2ull << 30;

std::chrono::milliseconds sample_period_for(std::uint64_t room_bytes) {
  const std::uint64_t ms = room_bytes / (fastest_fill_bytes_per_second / 1000);
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(ms, min_sample_period.count(), max_sample_period.count()));
}
// How long a kill waits for the collector to see the group gone, so that the run folder is
// deleted after the child stopped writing into it.
constexpr auto settle_after_kill = std::chrono::seconds(2);
constexpr const char* disk_kill_prefix = "Drelvaunt terminated the subprocess to protect local disk capacity: ";

// Pipe ends above the standard descriptors, so that placing them on 1 and 2 in the child can
// never overwrite one with the other (a parent started with closed standard streams).
bool make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fds[i]);
    if (moved < 0) {
      ::close(fds[1 - i]);
      errno = err;
      return false;
    }
    fds[i] = moved;
  }
  return true;
}

// "1536 MiB", or the bytes when the amount is no whole number of MiB.
std::string byte_amount(std::uint64_t bytes) {
  constexpr std::uint64_t mib = 1024 * 1024;
  if (bytes >= mib && bytes % mib == 0) return fmt::format("{} MiB", bytes / mib);
  return fmt::format("{} bytes", bytes);
}

void kill_and_settle(const ProcessGroupKiller& killer, CollectorReceiver& receiver) {
  killer.kill();
  std::optional<CollectorMessage> dropped;
  receiver.receive_for(std::chrono::duration_cast<std::chrono::milliseconds>(settle_after_kill), dropped);
}

// ---- The supervisor: the process between this one and a child ----
//
// It is forked from this (threaded) process and never execs, so from the fork on it may use
// nothing but system calls: no allocation, no locks, no C++ library. Everything it needs is
// prepared before the fork.

struct SpawnPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int stdin_fd = -1;  // -1: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;
  int report_fd = -1;  // writing end: the errno of a start that failed
  int stop_fd = -1;    // reading end: readable or closed when the run is to end
  int filter_fd = -1;  // the program's descriptor 4 when set: bubblewrap's system call filter
  // A relayed network: bubblewrap's descriptors 5 to 7 (the writing end of its info pipe, the
  // reading end of its block pipe, the resolver file), the supervisor's ends of those pipes, and
  // slirp4netns's program and arguments, with room for the child's pid written in.
  bool relayed = false;
  int info_write_fd = -1;
  int block_read_fd = -1;
  int resolver_fd = -1;
  int info_read_fd = -1;
  int block_write_fd = -1;
  const char* relay_path = nullptr;
  char* const* relay_argv = nullptr;
  char* relay_pid_text = nullptr;
  size_t relay_pid_room = 0;
};

[[noreturn]] void report_start_failure(int fd, int err) { child_setup::report_failure_and_exit(fd, err); }

// The child proper: its own process group, killed with its supervisor, standard streams on the
// pipes, nothing else open across the exec but the report pipe, which the exec closes.
[[noreturn]] void exec_child(const SpawnPlan& plan, pid_t supervisor) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != supervisor) ::_exit(127);
  // Children work for the user (npm in the project, the agent): they create with the user's mask.
  child_setup::reset_inherited_state();
  int in = plan.stdin_fd >= 0 ? plan.stdin_fd : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0) report_start_failure(plan.report_fd, errno);
  if (in != 0 && ::dup2(in, 0) < 0) report_start_failure(plan.report_fd, errno);
  if (::dup2(plan.stdout_fd, 1) < 0 || ::dup2(plan.stderr_fd, 2) < 0) report_start_failure(plan.report_fd, errno);
  // bubblewrap's descriptors from 4 on, in order. Copies out of the way first: any of them may
  // be the 3 the report is to take, or one of the numbers another is to take.
  int handed[4];
  int count = 0;
  if (plan.filter_fd >= 0) {
    handed[count++] = plan.filter_fd;
    if (plan.relayed) {
      handed[count++] = plan.info_write_fd;
      handed[count++] = plan.block_read_fd;
      handed[count++] = plan.resolver_fd;
    }
  }
  for (int i = 0; i < count; ++i) {
    handed[i] = ::fcntl(handed[i], F_DUPFD, 4 + static_cast<int>(sizeof handed / sizeof handed[0]));
    if (handed[i] < 0) report_start_failure(plan.report_fd, errno);
  }
  if (plan.report_fd != 3 && ::dup2(plan.report_fd, 3) < 0) report_start_failure(plan.report_fd, errno);
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  for (int i = 0; i < count; ++i)
    if (::dup2(handed[i], 4 + i) < 0) report_start_failure(3, errno);
  ::close_range(4 + count, ~0U, 0);
  if (plan.cwd && ::chdir(plan.cwd) != 0) report_start_failure(3, errno);
  ::execve(plan.path, plan.argv, plan.envp);
  report_start_failure(3, errno);
}

// The parent pid in /proc/<pid>/stat, read relative to an open /proc; -1 when unreadable.
pid_t parent_of(int proc_fd, const char* pid_name) {
  char path[64];
  size_t n = 0;
  for (const char* c = pid_name; *c && n < sizeof path - 6; ++c) path[n++] = *c;
  for (const char* c = "/stat"; *c; ++c) path[n++] = *c;
  path[n] = '\0';
  int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return -1;
  // "pid (name) state ppid ...": the name is at most 15 bytes, so the last ')' read ends it.
  ssize_t close_paren = -1;
  for (ssize_t i = 0; i < got; ++i)
    if (text[i] == ')') close_paren = i;
  ssize_t i = close_paren + 4;  // ") S "
  if (close_paren < 0 || i >= got) return -1;
  pid_t ppid = 0;
  bool digits = false;
  for (; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
    ppid = ppid * 10 + (text[i] - '0');
    digits = true;
  }
  return digits ? ppid : -1;
}

// SIGKILL to every child of this process (the supervisor adopts the orphans of the whole tree)
// and to the process group each leads; how many there were. A child not yet reaped keeps its
// pid, and so its group's id, from being reused, so no stranger is ever signalled.
int kill_children(pid_t self) {
  int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return 0;
  int count = 0;
  alignas(8) char buf[8192];
  for (;;) {
    ssize_t n = ::getdents64(proc_fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf + off);
      off += entry->d_reclen;
      pid_t pid = 0;
      const char* c = entry->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid <= 0 || parent_of(proc_fd, entry->d_name) != self) continue;
      ::killpg(pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ++count;
    }
  }
  ::close(proc_fd);
  return count;
}

// Kills the child's group, then every process left below the supervisor, level by level as
// each one's orphans come to it, and reaps them all.
void end_all(pid_t self, pid_t child) {
  ::killpg(child, SIGKILL);
  for (;;) {
    const int signalled = kill_children(self);
    int status = 0;
    pid_t reaped = ::waitpid(-1, &status, signalled > 0 ? 0 : WNOHANG);
    if (reaped < 0) {
      if (errno == EINTR) continue;
      return;  // ECHILD: nothing is left
    }
    if (reaped == 0) {
      // A child the listing did not show yet (adopted meanwhile).
      struct timespec pause {0, 5000000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

[[noreturn]] void die_by(int sig) {
  struct rlimit no_core {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

// Ends the supervisor the way the child ended, so that its wait status is the child's.
[[noreturn]] void exit_as(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  die_by(WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL);
}

// slirp4netns for the child bubblewrap names, with its readiness pipe on 3 and nothing else
// open; it ends with the supervisor.
[[noreturn]] void exec_relay(const SpawnPlan& plan, pid_t supervisor, int ready_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != supervisor) ::_exit(127);
  child_setup::reset_inherited_state();
  const int ready = ::fcntl(ready_fd, F_DUPFD, 4);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (ready < 0 || null_fd < 0) ::_exit(127);
  for (int fd = 0; fd <= 2; ++fd)
    if (::dup2(null_fd, fd) < 0) ::_exit(127);
  if (::dup2(ready, 3) < 0) ::_exit(127);
  ::close_range(4, ~0U, 0);
  ::execve(plan.relay_path, plan.relay_argv, plan.envp);
  ::_exit(127);
}

void say_on(int fd, const char* text) {
  size_t length = 0;
  while (text[length]) ++length;
  ssize_t ignored = ::write(fd, text, length);
  (void)ignored;
}

// Waits until `fd` is readable or the run is to end (the stop pipe); false for the latter.
bool wait_readable(int fd, int stop_fd) {
  for (;;) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Whether bubblewrap's child has given its loopback its address: bubblewrap reports the child's pid
// before the child sets up its loopback, and slirp4netns, which brings the loopback up, must not
// come first: an interface brought up gets 127.0.0.1 from the kernel, and bubblewrap's own
// address request then fails ("loopback: Failed RTM_NEWADDR", bubblewrap issue 745; seen in
// loaded test runs). The address shows in the namespace's routing table as soon as it is given,
// the interface still down. Waits at most about 2 s, 1 ms at a time; false on a stop request.
// Only calls that are safe in a child of a threaded process.
bool await_child_loopback(const char* pid_text, int stop_fd) {
  char path[64] = "/proc/";
  size_t n = 6;
  for (const char* c = pid_text; *c && n < sizeof path - 16; ++c) path[n++] = *c;
  for (const char* c = "/net/fib_trie"; *c; ++c) path[n++] = *c;
  path[n] = '\0';
  constexpr char address[] = "127.0.0.1";
  constexpr size_t address_len = sizeof address - 1;
  char text[16384];
  for (int tries = 0; tries < 2000; ++tries) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // the child is gone: what follows reports its end
    size_t have = 0;
    for (;;) {
      const ssize_t got = ::read(fd, text + have, sizeof text - have);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      have += static_cast<size_t>(got);
      if (have == sizeof text) break;
    }
    ::close(fd);
    for (size_t at = 0; at + address_len <= have; ++at) {
      size_t k = 0;
      while (k < address_len && text[at + k] == address[k]) ++k;
      if (k == address_len) return true;
    }
    struct pollfd stop = {stop_fd, POLLIN, 0};
    if (::poll(&stop, 1, 1) > 0) return false;
  }
  return true;
}

// The relayed network's hand-over: bubblewrap's child pid from its info pipe, slirp4netns on
// that child, and, once slirp4netns is ready, the word that lets bubblewrap go on. bubblewrap
// that ends early ends its info pipe, and slirp4netns that fails its readiness pipe; the child
// is then ended, with a line on its standard error saying why when bubblewrap had started.
// A stop on the way leaves all to the caller's loop, which sees it too.
void relay_network(const SpawnPlan& plan, pid_t self, pid_t child) {
  ::close(plan.info_write_fd);
  ::close(plan.block_read_fd);
  const auto give_up = [&](const char* why) {
    if (why) say_on(plan.stderr_fd, why);
    // Not reaped yet, so its pid and group are still its own.
    ::killpg(child, SIGKILL);
    ::kill(child, SIGKILL);
  };
  // {"child-pid": 123, ...}: the digits after the key, complete once a non-digit follows them.
  char info[1024];
  size_t have = 0;
  const char key[] = "\"child-pid\"";
  long pid = -1;
  while (pid < 0) {
    if (!wait_readable(plan.info_read_fd, plan.stop_fd)) return;
    if (have == sizeof info) return give_up("bubblewrap's information about its child was too long\n");
    const ssize_t got = ::read(plan.info_read_fd, info + have, sizeof info - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return give_up(nullptr);
    have += static_cast<size_t>(got);
    for (size_t at = 0; at + sizeof key - 1 <= have && pid < 0; ++at) {
      size_t k = 0;
      while (k < sizeof key - 1 && info[at + k] == key[k]) ++k;
      if (k < sizeof key - 1) continue;
      size_t i = at + k;
      while (i < have && (info[i] == ':' || info[i] == ' ' || info[i] == '\t' || info[i] == '\n')) ++i;
      long value = 0;
      size_t digits = 0;
      for (; i < have && info[i] >= '0' && info[i] <= '9' && digits < 12; ++i, ++digits)
        value = value * 10 + (info[i] - '0');
      if (digits > 0 && i < have) pid = value;
      else break;  // not all of it yet
    }
  }
  // The pid's digits into the argument slirp4netns takes it from.
  char digits[24];
  size_t n = 0;
  for (long v = pid; n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  if (n + 1 > plan.relay_pid_room) return give_up("bubblewrap's child has a pid out of range\n");
  for (size_t i = 0; i < n; ++i) plan.relay_pid_text[i] = digits[n - 1 - i];
  plan.relay_pid_text[n] = '\0';

  if (!await_child_loopback(plan.relay_pid_text, plan.stop_fd)) return;

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return give_up("slirp4netns could not be started: no pipe for it\n");
  const pid_t relay = ::_Fork();
  if (relay == 0) exec_relay(plan, self, ready[1]);
  ::close(ready[1]);
  if (relay < 0) {
    ::close(ready[0]);
    return give_up("slirp4netns could not be started\n");
  }
  bool up = false;
  for (;;) {
    if (!wait_readable(ready[0], plan.stop_fd)) {
      ::close(ready[0]);
      return;
    }
    char word;
    const ssize_t got = ::read(ready[0], &word, 1);
    if (got < 0 && errno == EINTR) continue;
    up = got == 1;
    break;
  }
  ::close(ready[0]);
  if (!up) return give_up("slirp4netns could not set up the network of the sandbox\n");
  const char go = '1';
  ssize_t ignored = ::write(plan.block_write_fd, &go, 1);
  (void)ignored;
}

[[noreturn]] void run_supervisor(const SpawnPlan& plan) {
  ::setpgid(0, 0);
  child_setup::default_signal_actions();
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &chld, nullptr);
  // Orphans anywhere below come to this process instead of init, sessions of their own included.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t self = ::getpid();
  const pid_t child = ::_Fork();
  if (child < 0) report_start_failure(plan.report_fd, errno);
  if (child == 0) exec_child(plan, self);
  // The caller waits on the report pipe until the child has started its program: the hand-over
  // happens after that, under the run's limits.
  if (plan.relayed) {
    ::close(plan.report_fd);
    relay_network(plan, self, child);
  }

  // Only the stop pipe stays open here; standard streams on /dev/null.
  if (plan.stop_fd != 3) ::dup2(plan.stop_fd, 3);
  ::close_range(4, ~0U, 0);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2 && null_fd >= 0; ++fd)
    if (fd != null_fd) ::dup2(null_fd, fd);
  if (null_fd > 2) ::close(null_fd);
  const int sig_fd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);

  int child_status = 0;
  bool child_ended = false;
  bool stopped = false;
  while (!child_ended && !stopped) {
    for (;;) {
      int status = 0;
      pid_t reaped = ::waitpid(-1, &status, WNOHANG);
      if (reaped <= 0) break;
      if (reaped == child) {
        child_status = status;
        child_ended = true;
      }
    }
    if (child_ended) break;
    struct pollfd fds[2] = {{3, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    // Without a signal descriptor, a look for ended children every 50 ms.
    if (::poll(fds, sig_fd >= 0 ? 2 : 1, sig_fd >= 0 ? -1 : 50) < 0) continue;
    if (fds[0].revents != 0) stopped = true;
    if (sig_fd >= 0 && (fds[1].revents & POLLIN)) {
      struct signalfd_siginfo info;
      while (::read(sig_fd, &info, sizeof info) > 0) {
      }
    }
  }
  end_all(self, child);
  if (stopped) die_by(SIGKILL);  // as a group kill would have left it
  exit_as(child_status);
}

}  // namespace

void kill_process_group(pid_t pid) {
  if (pid <= 0) return;
  if (::killpg(pid, SIGKILL) == 0) return;
  // Only a child not yet reaped keeps its pid from being reused; look without reaping.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) ::kill(pid, SIGKILL);
}

namespace {

// Under the gate's lock, before the child is reaped: the supervisor is told to end everything by
// the closing of its stop pipe (once; it needs no second word), a child without one is killed
// with its group.
void stop_locked(ReapGate& gate, pid_t pid) {
  if (!gate.supervised) {
    kill_process_group(pid);
    return;
  }
  if (gate.stop_fd >= 0) ::close(std::exchange(gate.stop_fd, -1));
}

}  // namespace

bool ProcessGroupKiller::reaped() const {
  if (!gate_) return true;
  std::lock_guard lock(gate_->mutex);
  return gate_->reaped;
}

void ProcessGroupKiller::kill() const {
  if (!gate_) return;
  std::lock_guard lock(gate_->mutex);
  if (!gate_->reaped) stop_locked(*gate_, pid_);
}

SupervisedChild::SupervisedChild(pid_t pid, int stdout_fd, int stderr_fd, int stdin_fd, int stop_fd)
    : pid_(pid), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd), stdin_fd_(stdin_fd), gate_(std::make_shared<ReapGate>()) {
  gate_->stop_fd = stop_fd;
  gate_->supervised = stop_fd >= 0;
}

SupervisedChild::SupervisedChild(SupervisedChild&& other) noexcept
    : pid_(other.pid_),
      stdout_fd_(other.stdout_fd_),
      stderr_fd_(other.stderr_fd_),
      stdin_fd_(other.stdin_fd_),
      gate_(std::move(other.gate_)) {
  other.pid_ = -1;
  other.stdin_fd_ = -1;
  other.stdout_fd_ = -1;
  other.stderr_fd_ = -1;
}

SupervisedChild::~SupervisedChild() {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ <= 0 || !gate_) return;
  std::lock_guard lock(gate_->mutex);
  if (gate_->reaped) return;
  stop_locked(*gate_, pid_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  gate_->reaped = true;
}

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

namespace {

std::unexpected<StartFailure> not_started(std::string reason) { return std::unexpected(StartFailure{std::move(reason)}); }

}  // namespace

std::string StartFailure::message() const { return "Failed to start process: " + reason; }

std::expected<SupervisedChild, StartFailure> spawn_child(const ProcessCommand& command, ChildStdin in) {
  auto env = child_environment(command);
  auto program = resolve_program(command.program, env);
  if (!program) return not_started(program.error());

  std::string exec_path = *program;
  std::vector<std::string> arg_text;
  UniqueFd filter;
  UniqueFd resolver;
  std::string relay_path;
  std::vector<std::string> relay_text;
  const bool relayed = command.confinement && command.confinement->network == ConfinedNetwork::Relayed;
  if (command.confinement) {
    // What names the user's session to a program: none of it reaches a confined child.
    for (const char* name : confined_hidden_variables) env.erase(name);
    auto bwrap = resolve_program("bwrap", env);
    if (!bwrap) return not_started("bubblewrap (bwrap): " + bwrap.error());
    if (relayed) {
      auto slirp = resolve_program("slirp4netns", env);
      if (!slirp) return not_started("slirp4netns: " + slirp.error());
      relay_path = *slirp;
      relay_text.push_back("slirp4netns");
      for (std::string& a : relay_arguments(3)) relay_text.push_back(std::move(a));
      relay_text.push_back(std::string(23, '\0'));
      relay_text.push_back(relay_device);
      auto made = relayed_resolver();
      if (!made) return not_started(made.error());
      resolver = std::move(*made);
    }
    exec_path = *bwrap;
    arg_text.push_back("bwrap");
    auto confined = confined_arguments(*command.confinement, *program, command.args, command.cwd, env);
    arg_text.insert(arg_text.end(), confined.begin(), confined.end());
    auto made = confined_filter();
    if (!made) return not_started(made.error());
    filter = std::move(*made);
  } else {
    arg_text.push_back(command.program);
    arg_text.insert(arg_text.end(), command.args.begin(), command.args.end());
  }

  std::vector<std::string> env_text;
  env_text.reserve(env.size());
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> relay_argv;
  for (auto& a : relay_text) relay_argv.push_back(a.data());
  relay_argv.push_back(nullptr);
  const std::string cwd_text = command.cwd ? command.cwd->string() : std::string();

  // Output, input, the start report and the stop pipe; all close-on-exec and above 2.
  std::vector<int> opened;
  auto close_all = [&] {
    for (int fd : opened) ::close(fd);
  };
  auto open_pipe = [&](int fds[2]) {
    if (!make_pipe(fds)) return false;
    opened.insert(opened.end(), {fds[0], fds[1]});
    return true;
  };
  int out[2], err[2], input[2] = {-1, -1}, report[2], stop[2], info[2] = {-1, -1}, block[2] = {-1, -1};
  if (!open_pipe(out) || !open_pipe(err) || (in == ChildStdin::Pipe && !open_pipe(input)) || !open_pipe(report) ||
      !open_pipe(stop) || (relayed && (!open_pipe(info) || !open_pipe(block)))) {
    const int e = errno;
    close_all();
    return not_started(os_error_text(e));
  }

  SpawnPlan plan;
  plan.path = exec_path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = command.cwd ? cwd_text.c_str() : nullptr;
  plan.stdin_fd = input[0];
  plan.stdout_fd = out[1];
  plan.stderr_fd = err[1];
  plan.report_fd = report[1];
  plan.stop_fd = stop[0];
  plan.filter_fd = filter.get();
  if (relayed) {
    plan.relayed = true;
    plan.info_write_fd = info[1];
    plan.block_read_fd = block[0];
    plan.resolver_fd = resolver.get();
    plan.info_read_fd = info[0];
    plan.block_write_fd = block[1];
    plan.relay_path = relay_path.c_str();
    plan.relay_argv = relay_argv.data();
    plan.relay_pid_text = relay_argv[relay_argv.size() - 3];
    plan.relay_pid_room = 23;
  }

  const pid_t pid = ::_Fork();
  if (pid == 0) run_supervisor(plan);
  if (pid < 0) {
    const int e = errno;
    close_all();
    return not_started(os_error_text(e));
  }
  for (int fd : {out[1], err[1], input[0], report[1], stop[0], info[0], info[1], block[0], block[1]})
    if (fd >= 0) ::close(fd);

  // The report pipe ends without a word once the child has started its program.
  int start_error = 0;
  ssize_t got;
  do got = ::read(report[0], &start_error, sizeof start_error);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof start_error)) {
    // The supervisor ends with the child that never started; reap it.
    ::close(stop[1]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    for (int fd : {out[0], err[0], input[1]})
      if (fd >= 0) ::close(fd);
    return not_started(os_error_text(start_error));
  }
  return SupervisedChild(pid, out[0], err[0], input[1], stop[1]);
}

Result<ProcessOutput> run_supervised(ProcessCommand command, std::uint64_t time_limit_seconds,
                                     std::optional<GrowthWatch> growth) {
  auto ran = supervise(std::move(command), time_limit_seconds, std::move(growth));
  if (!ran) return fail(std::move(ran.error().message));
  return std::move(*ran);
}

std::expected<ProcessOutput, RunFailure> supervise(ProcessCommand command, std::uint64_t time_limit_seconds,
                                                   std::optional<GrowthWatch> growth) {
  TRY(RunAllocation run, allocate_run("process", supervised_run_reservation_bytes));
  std::uint64_t baseline = 0;
  std::optional<dev_t> watched_disk;
  if (growth) {
    TRY(std::uint64_t measured, measure_usage(growth->path, growth->max_entries, LinkEntries::CountOwnSize));
    baseline = measured;
    struct stat st {};
    if (::stat(growth->path.c_str(), &st) == 0) watched_disk = st.st_dev;
  }
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) command.env[name] = run.path().string();
  if (command.confinement) command.confinement->writable.push_back(run.path());
  const std::optional<std::uint64_t> memory_limit = command.memory_limit_bytes;

  TRY(SupervisedChild child, spawn_child(command));
  ProcessGroupKiller killer = child.killer();
  auto [sender, receiver] = collector_channel();
  try {
    std::thread(output_collector_thread, std::move(child), std::move(sender)).detach();
  } catch (const std::system_error& e) {
    // The child, wherever the failed start left it, is killed and reaped by its destructor.
    return fail(std::string("Failed to start the process monitor: ") + e.what());
  }

  // Beyond any real limit; keeps the deadline from overflowing the clock.
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(time_limit_seconds, 100ull * 365 * 24 * 3600));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Memory, deleted files still held and the free space are looked at often, as they can be
  // used up in a moment; the folder walks keep the poll period. A big watched tree takes a while
  // to walk: the next walk waits four times as long as the last one took, so the watch never
  // keeps a core busy.
  const bool sampled = memory_limit || growth;
  auto next_sample = std::chrono::steady_clock::now() + min_sample_period;
  auto next_poll = std::chrono::steady_clock::now() + poll_period;
  auto next_growth_walk = std::chrono::steady_clock::now();
  std::uint64_t walked_growth = 0;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      kill_and_settle(killer, receiver);
      return fail(fmt::format("Timed out after {}s waiting for the process to finish. It has been terminated.",
                              time_limit_seconds));
    }
    const auto until = [&](std::chrono::steady_clock::time_point at) {
      return at > now ? at - now : std::chrono::steady_clock::duration{};
    };
    auto wait = std::min<std::chrono::steady_clock::duration>(deadline - now, until(next_poll));
    if (sampled) wait = std::min(wait, until(next_sample));
    std::optional<CollectorMessage> message;
    auto status = receiver.receive_for(std::chrono::ceil<std::chrono::milliseconds>(wait), message);
    if (status == CollectorReceiver::Status::Message) {
      if (!*message) return fail("Process error: " + message->error());
      const ChildExit& exit = message->value();
      ProcessOutput result;
      result.success = WIFEXITED(exit.wait_status) && WEXITSTATUS(exit.wait_status) == 0;
      result.output = decode_utf8_lossy(exit.stdout_bytes) + decode_utf8_lossy(exit.stderr_bytes);
      return result;
    }
    if (status == CollectorReceiver::Status::Closed) return fail("Process monitor disconnected unexpectedly");

    if (sampled && std::chrono::steady_clock::now() >= next_sample) {
      const HeldUsage held = measure_held(process_tree(killer.pid()), watched_disk);
      // Reaped meanwhile, the pid may have named a stranger: its result is on the way instead.
      if (killer.reaped()) continue;
      std::uint64_t room = UINT64_MAX;
      if (memory_limit) room = *memory_limit > held.memory_bytes ? *memory_limit - held.memory_bytes : 0;
      if (growth) {
        const std::uint64_t grown = walked_growth + held.deleted_file_bytes;
        room = std::min(room, growth->max_growth_bytes > grown ? growth->max_growth_bytes - grown : 0);
      }
      next_sample = std::chrono::steady_clock::now() + sample_period_for(room);
      if (memory_limit && held.memory_bytes > *memory_limit) {
        kill_and_settle(killer, receiver);
        return fail(fmt::format(
            "Drelvaunt terminated the subprocess because its processes used more than their memory bound of {}",
            byte_amount(*memory_limit)));
      }
      if (growth) {
        if (auto headroom = check_disk_headroom(growth->path, 0); !headroom) {
          kill_and_settle(killer, receiver);
          return fail(disk_kill_prefix + headroom.error());
        }
        if (walked_growth + held.deleted_file_bytes > growth->max_growth_bytes) {
          kill_and_settle(killer, receiver);
          return fail(std::string(disk_kill_prefix) + "Drelvaunt subprocess storage growth quota is exhausted");
        }
      }
    }
    if (std::chrono::steady_clock::now() < next_poll) continue;
    next_poll = std::chrono::steady_clock::now() + poll_period;

    if (auto quota = check_run_quota(run); !quota) {
      kill_and_settle(killer, receiver);
      return fail(disk_kill_prefix + quota.error());
    }
    if (growth && std::chrono::steady_clock::now() >= next_growth_walk) {
      const auto walk_start = std::chrono::steady_clock::now();
      Result<std::uint64_t> usage = fail("");
      if (auto headroom = check_disk_headroom(growth->path, 0); !headroom) usage = fail(headroom.error());
      else usage = measure_usage(growth->path, growth->max_entries, LinkEntries::CountOwnSize);
      const auto walk_end = std::chrono::steady_clock::now();
      next_growth_walk = walk_end + 4 * (walk_end - walk_start);
      if (!usage) {
        kill_and_settle(killer, receiver);
        return fail(disk_kill_prefix + usage.error());
      }
      walked_growth = *usage > baseline ? *usage - baseline : 0;
      // The files deleted but held are looked at again: a file may have been deleted between the
      // sample and the walk, which then no longer sees it.
      const std::uint64_t held = measure_held(process_tree(killer.pid()), watched_disk).deleted_file_bytes;
      if (!killer.reaped() && walked_growth + held > growth->max_growth_bytes) {
        kill_and_settle(killer, receiver);
        return fail(std::string(disk_kill_prefix) + "Drelvaunt subprocess storage growth quota is exhausted");
      }
    }
  }
}

Result<std::string> run_checked(ProcessCommand command, std::uint64_t time_limit_seconds) {
  TRY(ProcessOutput out, run_supervised(std::move(command), time_limit_seconds));
  if (out.success) return out.output;
  return fail(out.output);
}

}  // namespace qd
