#include "core/supervised.hpp"

#include "core/utf8_text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/executable_lookup.hpp"
#include "core/file_modes.hpp"
#include "core/run_allocations.hpp"
#include "core/runtime_area.hpp"
#include "core/supervised_usage.hpp"

extern char** environ;

namespace qd {

namespace fs = std::filesystem;

struct ReapGate {
  std::mutex mutex;
  bool reaped = false;
  // The writing end of the supervisor's stop pipe, and whether the child has one at all.
  int stop_fd = -1;
  bool supervised = false;
  ~ReapGate() {
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

struct CollectorSlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<CollectorMessage> message;
  bool sender_gone = false;
};

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t native_audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t native_audit_arch = AUDIT_ARCH_AARCH64;
#else
#error "the confined child's system call filter names this machine's ABI"
#endif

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

// Output of one stream: the first bytes, the last bytes and how many fell between them.
class BoundedCapture {
 public:
  void append(const char* data, size_t size) {
    size_t to_head = std::min(size, captured_stream_head_bytes - head_.size());
    head_.append(data, to_head);
    tail_.append(data + to_head, size - to_head);
    // Trim in batches so a flood costs amortised constant time per byte.
    if (tail_.size() > 2 * captured_stream_tail_bytes) trim();
  }
  std::string take() {
    trim();
    std::string out = std::move(head_);
    if (omitted_ > 0) out += fmt::format("\n[... {} bytes of output omitted ...]\n", omitted_);
    out += tail_;
    return out;
  }

 private:
  void trim() {
    if (tail_.size() <= captured_stream_tail_bytes) return;
    size_t drop = tail_.size() - captured_stream_tail_bytes;
    tail_.erase(0, drop);
    omitted_ += drop;
  }
  std::string head_;
  std::string tail_;
  std::uint64_t omitted_ = 0;
};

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

std::map<std::string, std::string> child_environment(const ProcessCommand& command) {
  std::map<std::string, std::string> env;
  for (char** p = environ; p && *p; ++p) {
    std::string_view entry = *p;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : command.env) {
    if (value) env[name] = *value;
    else env.erase(name);
  }
  return env;
}

// The program as the child's own PATH finds it. Empty PATH entries (the current folder) are
// skipped: a project folder must not be able to plant a program we meant to take from the system.
Result<std::string> resolve_program(const std::string& program, const std::map<std::string, std::string>& env) {
  if (program.empty()) return fail(os_error_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  const auto it = env.find("PATH");
  const std::string_view search = it != env.end() ? std::string_view(it->second) : "/bin:/usr/bin";
  PathSearch found = search_path_list(search, program, PathMatches::First);
  if (!found.found.empty()) return found.found.front().string();
  return fail(os_error_text(found.denied ? EACCES : ENOENT));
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
};

[[noreturn]] void report_start_failure(int fd, int err) {
  ssize_t ignored = ::write(fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// The child proper: its own process group, killed with its supervisor, standard streams on the
// pipes, nothing else open across the exec but the report pipe, which the exec closes.
[[noreturn]] void exec_child(const SpawnPlan& plan, pid_t supervisor) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != supervisor) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Children work for the user (npm in the project, the agent): they create with the user's mask.
  restore_user_creation_mask();
  int in = plan.stdin_fd >= 0 ? plan.stdin_fd : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0) report_start_failure(plan.report_fd, errno);
  if (in != 0 && ::dup2(in, 0) < 0) report_start_failure(plan.report_fd, errno);
  if (::dup2(plan.stdout_fd, 1) < 0 || ::dup2(plan.stderr_fd, 2) < 0) report_start_failure(plan.report_fd, errno);
  // A copy out of the way first: the filter's descriptor may be the 3 the report is to take.
  const int filter = plan.filter_fd >= 0 ? ::fcntl(plan.filter_fd, F_DUPFD, 5) : -1;
  if (plan.filter_fd >= 0 && filter < 0) report_start_failure(plan.report_fd, errno);
  if (plan.report_fd != 3 && ::dup2(plan.report_fd, 3) < 0) report_start_failure(plan.report_fd, errno);
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  if (filter >= 0 && ::dup2(filter, 4) < 0) report_start_failure(3, errno);
  ::close_range(filter >= 0 ? 5 : 4, ~0U, 0);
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

[[noreturn]] void run_supervisor(const SpawnPlan& plan) {
  ::setpgid(0, 0);
  struct sigaction fresh {};
  fresh.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &fresh, nullptr);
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

// The system call filter bubblewrap puts on a confined child, as descriptor 4. System V shared
// memory lives on in the child's IPC namespace after every process let go of it, where no count
// of the processes' memory sees it, as large as the machine allows: it cannot be made there.
// Other ABIs get nothing (a 32-bit program reaches the same segments through ipc()).
constexpr int confined_filter_fd = 4;

Result<UniqueFd> confined_filter() {
  const std::uint32_t deny = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
  const sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_audit_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, deny),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __X32_SYSCALL_BIT
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, deny),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_shmget, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, deny),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  UniqueFd fd(::memfd_create("qd-confined-filter", MFD_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  if (::pwrite(fd.get(), program, sizeof program, 0) != static_cast<ssize_t>(sizeof program))
    return fail(os_error_text(errno ? errno : EIO));
  return fd;
}

// Where bubblewrap finds the system: each of these, bound read-only when it is a folder, made the
// same link when it is one (a merged /usr).
constexpr const char* system_folders[] = {"/usr", "/etc", "/opt", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

bool lies_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

constexpr const char* confined_hidden_variables[] = {
    "DISPLAY",          "WAYLAND_DISPLAY",        "WAYLAND_SOCKET",  "XAUTHORITY",     "DBUS_SESSION_BUS_ADDRESS",
    "DBUS_SYSTEM_BUS_ADDRESS", "XDG_RUNTIME_DIR", "SSH_AUTH_SOCK",   "SSH_AGENT_PID",  "GPG_AGENT_INFO",
    "GNOME_KEYRING_CONTROL",   "SESSION_MANAGER", "PULSE_SERVER",    "AT_SPI_BUS_ADDRESS"};

struct SessionPlaces {
  // Folders of the session's sockets: the X server's, the session manager's, the runtime folder
  // with the session bus, the system bus's, the agent socket's.
  std::vector<fs::path> socket_folders;
  // Those, the shared /tmp holding some of them and the home folder with the X cookie.
  std::vector<fs::path> all;
};

// The places of the user's session, as they are really named.
SessionPlaces session_places() {
  std::vector<fs::path> sockets = {"/tmp/.X11-unix", "/tmp/.ICE-unix", "/run/dbus", "/run/user", "/var/run/dbus"};
  if (const char* runtime = ::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') sockets.emplace_back(runtime);
  if (const char* agent = ::getenv("SSH_AUTH_SOCK"); agent && agent[0] == '/')
    sockets.push_back(fs::path(agent).parent_path());
  std::vector<fs::path> others = {"/tmp"};
  if (const char* home = ::getenv("HOME"); home && home[0] == '/') others.emplace_back(home);
  passwd entry{};
  passwd* user = nullptr;
  std::vector<char> text(16384);
  if (::getpwuid_r(::getuid(), &entry, text.data(), text.size(), &user) == 0 && user && user->pw_dir &&
      user->pw_dir[0] == '/')
    others.emplace_back(user->pw_dir);
  const auto real = [](const fs::path& place) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(place, ec);
    return ec ? place : resolved;
  };
  SessionPlaces places;
  for (const fs::path& place : sockets) places.socket_folders.push_back(real(place));
  places.all = places.socket_folders;
  for (const fs::path& place : others) places.all.push_back(real(place));
  return places;
}

// The bubblewrap arguments that run `program` (resolved) with `args` as `confinement` says.
std::vector<std::string> confined_arguments(const Confinement& confinement, const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::optional<fs::path>& cwd,
                                            const std::map<std::string, std::string>& env) {
  std::vector<std::string> out = {"--die-with-parent", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                                  "--unshare-cgroup-try", "--new-session", "--cap-drop", "ALL",
                                  "--seccomp", std::to_string(confined_filter_fd)};
  const bool shared_network = confinement.network == ConfinedNetwork::Shared;
  if (!shared_network) out.push_back("--unshare-net");
  std::vector<fs::path> visible;
  for (const char* folder : system_folders) {
    struct stat st {};
    if (::lstat(folder, &st) != 0) continue;
    std::error_code ec;
    if (S_ISLNK(st.st_mode)) {
      const fs::path target = fs::read_symlink(folder, ec);
      if (ec) continue;
      out.insert(out.end(), {"--symlink", target.string(), folder});
    } else if (S_ISDIR(st.st_mode)) {
      out.insert(out.end(), {"--ro-bind", folder, folder});
    } else {
      continue;
    }
    const fs::path real = fs::canonical(folder, ec);
    if (!ec) visible.push_back(real);
  }
  // bubblewrap's /dev is a memory file system as large as half the machine's memory: it is made
  // read-only once its devices are in, and /dev/shm and /tmp get bounded ones of their own.
  const std::string tmpfs_size = std::to_string(confinement.tmpfs_bytes);
  out.insert(out.end(), {"--dev", "/dev", "--size", tmpfs_size, "--tmpfs", "/dev/shm", "--remount-ro", "/dev",
                         "--proc", "/proc", "--size", tmpfs_size, "--tmpfs", "/tmp"});

  // Read-only too: what the programs need from outside those folders (the folders on PATH, the
  // program's own installation), the resolver file where it lies outside them (under /run) for a
  // child with the network, and the readable folders. Folders, not their parents: a parent
  // such as /run also holds the user's sockets.
  std::vector<fs::path> extra;
  std::error_code ec;
  if (shared_network) {
    const fs::path resolver = fs::canonical("/etc/resolv.conf", ec);
    bool shown = false;
    for (const fs::path& seen : visible) shown = shown || lies_within(resolver, seen);
    if (!ec && !shown && fs::is_regular_file(resolver, ec))
      out.insert(out.end(), {"--ro-bind", resolver.string(), resolver.string()});
  }
  if (auto it = env.find("PATH"); it != env.end()) {
    std::string_view search = it->second;
    while (!search.empty()) {
      const size_t colon = search.find(':');
      const std::string_view entry = search.substr(0, colon);
      search = colon == std::string_view::npos ? std::string_view{} : search.substr(colon + 1);
      if (!entry.starts_with('/') || entry == "/") continue;
      extra.emplace_back(std::string(entry));
    }
  }
  const fs::path real_program = fs::canonical(program, ec);
  if (!ec) {
    extra.push_back(real_program.parent_path());
    // A package run by its installed command (npm and the rest) needs the whole installation.
    const std::string text = real_program.string();
    if (const size_t at = text.find("/lib/node_modules/"); at != std::string::npos && at > 0)
      extra.emplace_back(text.substr(0, at));
  }
  extra.insert(extra.end(), confinement.readable.begin(), confinement.readable.end());
  const SessionPlaces session = session_places();
  for (const fs::path& folder : extra) {
    const fs::path real = fs::canonical(folder, ec);
    if (ec || !fs::is_directory(real, ec)) continue;
    bool shown = false;
    for (const fs::path& seen : visible) shown = shown || lies_within(real, seen);
    // A read-only mount does not keep a client from a socket: a folder that holds a place of
    // the user's session (a PATH naming /tmp or the home folder) stays out.
    for (const fs::path& place : session.all) shown = shown || lies_within(place, real);
    if (shown) continue;
    out.insert(out.end(), {"--ro-bind", real.string(), folder.string()});
    visible.push_back(real);
  }
  for (const fs::path& folder : confinement.writable) out.insert(out.end(), {"--bind", folder.string(), folder.string()});
  // A writable folder that holds a socket folder of the session (a project run in place at
  // /tmp) gets an empty one over it.
  for (const fs::path& place : session.socket_folders) {
    bool inside = false;
    for (const fs::path& folder : confinement.writable) {
      const fs::path real = fs::weakly_canonical(folder, ec);
      inside = inside || (!ec && real != place && lies_within(place, real));
    }
    if (inside && fs::is_directory(place, ec)) out.insert(out.end(), {"--tmpfs", place.string()});
  }
  if (cwd) out.insert(out.end(), {"--chdir", cwd->string()});
  // Last: the folders bubblewrap made for the mounts above stay, but nothing new can be written
  // outside the writable ones.
  out.insert(out.end(), {"--remount-ro", "/", "--", program});
  out.insert(out.end(), args.begin(), args.end());
  return out;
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
  if (command.confinement) {
    // What names the user's session to a program: none of it reaches a confined child.
    for (const char* name : confined_hidden_variables) env.erase(name);
    auto bwrap = resolve_program("bwrap", env);
    if (!bwrap) return not_started("bubblewrap (bwrap): " + bwrap.error());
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
  int out[2], err[2], input[2] = {-1, -1}, report[2], stop[2];
  if (!open_pipe(out) || !open_pipe(err) || (in == ChildStdin::Pipe && !open_pipe(input)) || !open_pipe(report) ||
      !open_pipe(stop)) {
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

  const pid_t pid = ::_Fork();
  if (pid == 0) run_supervisor(plan);
  if (pid < 0) {
    const int e = errno;
    close_all();
    return not_started(os_error_text(e));
  }
  for (int fd : {out[1], err[1], input[0], report[1], stop[0]})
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

CollectorSender::~CollectorSender() {
  if (!slot_) return;
  std::lock_guard lock(slot_->mutex);
  slot_->sender_gone = true;
  slot_->ready.notify_all();
}

void CollectorSender::send(CollectorMessage message) {
  if (!slot_) return;
  std::lock_guard lock(slot_->mutex);
  if (!slot_->message) slot_->message = std::move(message);
  slot_->ready.notify_all();
}

CollectorReceiver::Status CollectorReceiver::receive_for(std::chrono::milliseconds timeout,
                                                         std::optional<CollectorMessage>& out) {
  std::unique_lock lock(slot_->mutex);
  slot_->ready.wait_for(lock, timeout, [&] { return slot_->message.has_value() || slot_->sender_gone; });
  if (slot_->message) {
    out = std::move(slot_->message);
    slot_->message.reset();
    return Status::Message;
  }
  return slot_->sender_gone ? Status::Closed : Status::Timeout;
}

std::pair<CollectorSender, CollectorReceiver> collector_channel() {
  auto slot = std::make_shared<CollectorSlot>();
  return {CollectorSender(slot), CollectorReceiver(slot)};
}

void output_collector_thread(SupervisedChild child, CollectorSender sender) {
  BoundedCapture captured[2];
  pollfd fds[2] = {{child.stdout_fd_, POLLIN, 0}, {child.stderr_fd_, POLLIN, 0}};
  std::vector<char> buf(65536);
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      captured[i].append(buf.data(), static_cast<size_t>(n));
    }
  }
  ::close(child.stdout_fd_);
  ::close(child.stderr_fd_);
  child.stdout_fd_ = child.stderr_fd_ = -1;

  // Wait without reaping, then reap under the gate: a kill racing with the exit either finds
  // the zombie (its pid still reserved) or sees the child reaped and sends nothing.
  siginfo_t info{};
  int rc;
  do rc = ::waitid(P_PID, static_cast<id_t>(child.pid_), &info, WEXITED | WNOWAIT);
  while (rc < 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    {
      std::lock_guard lock(child.gate_->mutex);
      child.gate_->reaped = true;
      if (child.gate_->stop_fd >= 0) ::close(std::exchange(child.gate_->stop_fd, -1));
    }
    child.pid_ = -1;
    sender.send(fail(os_error_text(err)));
    return;
  }
  int status = 0;
  {
    std::lock_guard lock(child.gate_->mutex);
    while (::waitpid(child.pid_, &status, 0) < 0 && errno == EINTR) {
    }
    child.gate_->reaped = true;
    if (child.gate_->stop_fd >= 0) ::close(std::exchange(child.gate_->stop_fd, -1));
  }
  child.pid_ = -1;
  sender.send(ChildExit{status, captured[0].take(), captured[1].take()});
}

std::string decode_utf8_lossy(std::string_view bytes) { return utf8_lossy(bytes); }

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
