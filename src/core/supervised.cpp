#include "core/supervised.hpp"

#include "core/utf8_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/file_modes.hpp"
#include "core/run_allocations.hpp"
#include "core/runtime_area.hpp"

extern char** environ;

namespace qd {

namespace fs = std::filesystem;

struct ReapGate {
  std::mutex mutex;
  bool reaped = false;
};

struct CollectorSlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<CollectorMessage> message;
  bool sender_gone = false;
};

namespace {

constexpr auto poll_period = std::chrono::seconds(2);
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
  std::string search;
  if (auto it = env.find("PATH"); it != env.end()) search = it->second;
  else search = "/bin:/usr/bin";
  int err = ENOENT;
  size_t i = 0;
  while (i <= search.size()) {
    size_t j = search.find(':', i);
    if (j == std::string::npos) j = search.size();
    std::string dir = search.substr(i, j - i);
    i = j + 1;
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    err = EACCES;
  }
  return fail(os_error_text(err));
}

void kill_and_settle(const ProcessGroupKiller& killer, CollectorReceiver& receiver) {
  killer.kill();
  std::optional<CollectorMessage> dropped;
  receiver.receive_for(std::chrono::duration_cast<std::chrono::milliseconds>(settle_after_kill), dropped);
}

}  // namespace

void kill_process_group(pid_t pid) {
  if (pid <= 0) return;
  if (::killpg(pid, SIGKILL) == 0) return;
  // Only a child not yet reaped keeps its pid from being reused; look without reaping.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) ::kill(pid, SIGKILL);
}

void ProcessGroupKiller::kill() const {
  if (!gate_) return;
  std::lock_guard lock(gate_->mutex);
  if (!gate_->reaped) kill_process_group(pid_);
}

ChildProcess::ChildProcess(pid_t pid, int stdout_fd, int stderr_fd, int stdin_fd)
    : pid_(pid), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd), stdin_fd_(stdin_fd), gate_(std::make_shared<ReapGate>()) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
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

ChildProcess::~ChildProcess() {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ <= 0 || !gate_) return;
  std::lock_guard lock(gate_->mutex);
  if (gate_->reaped) return;
  kill_process_group(pid_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  gate_->reaped = true;
}

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

Result<ChildProcess> spawn_child(const ProcessCommand& command, ChildStdin in) {
  auto env = child_environment(command);
  auto program = resolve_program(command.program, env);
  if (!program) return fail("Failed to start process: " + program.error());

  std::vector<std::string> env_text;
  env_text.reserve(env.size());
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text;
  arg_text.push_back(command.program);
  arg_text.insert(arg_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  if (!make_pipe(out)) return fail("Failed to start process: " + os_error_text(errno));
  if (!make_pipe(err)) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return fail("Failed to start process: " + os_error_text(e));
  }

  int input[2] = {-1, -1};
  if (in == ChildStdin::Pipe && !make_pipe(input)) {
    int e = errno;
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return fail("Failed to start process: " + os_error_text(e));
  }

  SpawnActions actions;
  if (in == ChildStdin::Pipe) ::posix_spawn_file_actions_adddup2(actions.get(), input[0], 0);
  else ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out[1], 1);
  ::posix_spawn_file_actions_adddup2(actions.get(), err[1], 2);
  if (command.cwd) ::posix_spawn_file_actions_addchdir_np(actions.get(), command.cwd->c_str());
  // Whatever another thread opened without close-on-exec stays out of the child.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  SpawnAttributes attr;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  // The application ignores SIGPIPE; a child must not inherit that, nor any blocked signal.
  ::posix_spawnattr_setsigmask(attr.get(), &empty);
  ::posix_spawnattr_setsigdefault(attr.get(), &all);
  ::posix_spawnattr_setpgroup(attr.get(), 0);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = 0;
  {
    // Children work for the user (npm in the project, the agent): they create with the user's mask.
    UserCreationMaskScope user_mask;
    rc = ::posix_spawn(&pid, program->c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  }
  ::close(out[1]);
  ::close(err[1]);
  if (input[0] >= 0) ::close(input[0]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    if (input[1] >= 0) ::close(input[1]);
    return fail("Failed to start process: " + os_error_text(rc));
  }
  return ChildProcess(pid, out[0], err[0], input[1]);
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

void output_collector_thread(ChildProcess child, CollectorSender sender) {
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
  }
  child.pid_ = -1;
  sender.send(ChildExit{status, captured[0].take(), captured[1].take()});
}

std::string decode_utf8_lossy(std::string_view bytes) { return utf8_lossy(bytes); }

Result<ProcessOutput> run_supervised(ProcessCommand command, std::uint64_t time_limit_seconds,
                                     std::optional<GrowthWatch> growth) {
  TRY(RunAllocation run, allocate_run("process", supervised_run_reservation_bytes));
  std::uint64_t baseline = 0;
  if (growth) {
    TRY(std::uint64_t measured, measure_usage(growth->path, usage_walk_max_entries, LinkEntries::CountOwnSize));
    baseline = measured;
  }
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) command.env[name] = run.path().string();

  TRY(ChildProcess child, spawn_child(command));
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
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      kill_and_settle(killer, receiver);
      return fail(fmt::format("Timed out after {}s waiting for the process to finish. It has been terminated.",
                              time_limit_seconds));
    }
    auto wait = std::min<std::chrono::steady_clock::duration>(deadline - now, poll_period);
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

    if (auto quota = check_run_quota(run); !quota) {
      kill_and_settle(killer, receiver);
      return fail(disk_kill_prefix + quota.error());
    }
    if (growth) {
      Result<std::uint64_t> usage = fail("");
      if (auto headroom = check_disk_headroom(growth->path, 0); !headroom) usage = fail(headroom.error());
      else usage = measure_usage(growth->path, usage_walk_max_entries, LinkEntries::CountOwnSize);
      if (!usage) {
        kill_and_settle(killer, receiver);
        return fail(disk_kill_prefix + usage.error());
      }
      std::uint64_t grown = *usage > baseline ? *usage - baseline : 0;
      if (grown > growth->max_growth_bytes) {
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
