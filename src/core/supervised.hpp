#pragma once
// External programs run to completion under supervision: a private temporary folder from a run
// allocation, a process group of their own, no input, captured output, a time limit, the run's
// disk budget and optionally a limit on the growth of one folder. A limit hit kills the group.
// Every child starts below a small supervisor process of its own, which adopts whatever the child
// leaves behind (a daemon in a session of its own included) and ends all of it when the child
// ends or the run is stopped, so that no process of a run outlives it. A child can also be
// confined under bubblewrap (Confinement).
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace qd {

class CollectorSender;
class SupervisedChild;
void output_collector_thread(SupervisedChild child, CollectorSender sender);

// Whether a confined child shares this machine's network. Abstract Unix sockets belong to the
// network namespace, and some of them are the user's session (the X server, a session bus): a
// child that runs code it was handed gets a namespace of its own, holding only a loopback of its
// own. A child that must reach a package registry gets one of its own too, `Relayed`: slirp4netns
// carries its connections out to the internet, but not to this machine's loopback or the host
// behind its gateway, and its resolver is slirp4netns's. A package manager runs code it was handed
// on the way (a git dependency is prepared by a nested install that reads the clone's own
// configuration), so `Shared` is only for a program that runs nothing it was handed.
enum class ConfinedNetwork { Own, Relayed, Shared };

inline constexpr std::uint64_t confined_tmpfs_default_bytes = 256ull * 1024 * 1024;

// A child confined under bubblewrap: the system folders (/usr, /etc, /opt and the library and
// program folders) and the folders on its PATH read-only, a read-only /dev of its own with a
// private /dev/shm, a /proc of its own, nothing else of the file system but the `readable`
// folders (read-only) and the `writable` ones, /tmp a fresh empty one; /tmp and /dev/shm are
// memory file systems of at most `tmpfs_bytes` each. No capabilities, no System V IPC or host
// name of the machine's and no System V shared memory at all, a pid namespace that ends, with
// everything in it, when the child ends or its supervisor goes. The user's sockets, whether files (/tmp/.X11-unix, /run/user) or
// abstract names, and the user's home are out of its reach.
struct Confinement {
  std::vector<std::filesystem::path> writable;
  ConfinedNetwork network = ConfinedNetwork::Own;
  std::vector<std::filesystem::path> readable = {};
  std::uint64_t tmpfs_bytes = confined_tmpfs_default_bytes;
};

// What to run. The child inherits this process's environment (read at the call) with `env`
// applied: a value sets the variable, none removes it. A program name without "/" is looked up
// in the child's PATH; so is "bwrap" for a confined child. run_supervised adds the run's
// temporary folder to a confinement's writable folders. With `memory_limit_bytes`, the child
// and every process below it together may hold at most that much memory (as measure_held
// counts it); past it all of them are killed.
struct ProcessCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  std::map<std::string, std::optional<std::string>> env;
  std::optional<Confinement> confinement = std::nullopt;
  std::optional<std::uint64_t> memory_limit_bytes = std::nullopt;
};

// The result of a child that ended by itself: success is exit status 0; output is its standard
// output followed by its standard error, each decoded as UTF-8 with U+FFFD for invalid bytes.
struct ProcessOutput {
  bool success = false;
  std::string output;
};

// A watched tree is a project with its installed dependencies, which count hundreds of thousands
// of entries: its walk stops only at a number no real tree reaches.
inline constexpr std::uint64_t growth_watch_max_entries = 10000000;

// The regular files below `path` may grow by at most `max_growth_bytes` over their size just
// before the child starts; files on that file system that the child's processes deleted but
// still hold open or mapped count as growth too, as they still take their space. Links in the
// tree are counted by their own size, never followed. The walk gives up past `max_entries`
// entries, with a message that names that limit.
struct GrowthWatch {
  std::filesystem::path path;
  std::uint64_t max_growth_bytes = 0;
  std::uint64_t max_entries = growth_watch_max_entries;
};

inline constexpr std::uint64_t supervised_run_reservation_bytes = 536870912;
// Each captured stream keeps at most its first and its last this many bytes; a flooding child
// cannot exhaust memory, and both the start and the final error of a long log survive.
inline constexpr std::size_t captured_stream_head_bytes = 4 * 1024 * 1024;
inline constexpr std::size_t captured_stream_tail_bytes = 4 * 1024 * 1024;

// A program that could not be started, told apart from every other failure as a value, so that
// a caller that answers it in words of its own never takes a message apart. `reason` is what
// stopped it: the system's text, "bubblewrap (bwrap): " and why bubblewrap was not found,
// "slirp4netns: " and why slirp4netns was not found (a relayed network), or
// why the confinement's filter could not be made.
struct StartFailure {
  std::string reason;
  // "Failed to start process: " and the reason.
  std::string message() const;
};

// Why a run gave no output: `start` when its program could not be started; `message` is the
// sentence for every failure, that one included.
struct RunFailure {
  RunFailure(std::string sentence) : message(std::move(sentence)) {}
  RunFailure(StartFailure failure) : start(std::move(failure)), message(start->message()) {}
  std::optional<StartFailure> start;
  std::string message;
};

// Blocks until the child ends or is killed; the run folder is deleted on every way out.
std::expected<ProcessOutput, RunFailure> supervise(ProcessCommand command, std::uint64_t time_limit_seconds,
                                                   std::optional<GrowthWatch> growth = std::nullopt);
// The same, with every failure as its sentence.
Result<ProcessOutput> run_supervised(ProcessCommand command, std::uint64_t time_limit_seconds,
                                     std::optional<GrowthWatch> growth = std::nullopt);
// The output text when the child succeeded; the supervisor's message, or the child's output text
// when it ended unsuccessfully.
Result<std::string> run_checked(ProcessCommand command, std::uint64_t time_limit_seconds);

// SIGKILL to the process group `pid`; when that fails, to the pid itself, but only while it is
// still an unreaped child of this process (checked without reaping), so a pid that was reaped
// and reused by an unrelated process is never signalled. A started SupervisedChild is stopped
// through its killer instead, which lets its supervisor end everything the child left.
void kill_process_group(pid_t pid);

// ---- Parts for callers with a wait of their own (the agent CLI sign-in) ----

struct ReapGate;

// Stops a started child with every process it left, safe to call from any thread at any time:
// it does nothing once the collector has reaped the child, so it can never reach a reused pid.
class ProcessGroupKiller {
 public:
  ProcessGroupKiller(pid_t pid, std::shared_ptr<ReapGate> gate) : pid_(pid), gate_(std::move(gate)) {}
  void kill() const;
  pid_t pid() const { return pid_; }
  // Whether the collector has reaped the child: its pid may then name a stranger.
  bool reaped() const;

 private:
  pid_t pid_;
  std::shared_ptr<ReapGate> gate_;
};

// A started child with the reading ends of its output pipes, behind its supervisor (unlike the
// terminal's child, which is started directly on a pseudo-terminal). Its pid is that of the child's
// supervisor, whose exit status is the child's own; `stop_fd` is the writing end of the pipe
// whose closing tells the supervisor to end everything (-1 for a child started without one,
// which is stopped by its group). Destroying one that was never handed to a collector stops it
// and reaps it.
class SupervisedChild {
 public:
  SupervisedChild(pid_t pid, int stdout_fd, int stderr_fd, int stdin_fd = -1, int stop_fd = -1);
  SupervisedChild(SupervisedChild&& other) noexcept;
  SupervisedChild& operator=(SupervisedChild&&) = delete;
  SupervisedChild(const SupervisedChild&) = delete;
  SupervisedChild& operator=(const SupervisedChild&) = delete;
  ~SupervisedChild();

  pid_t pid() const { return pid_; }
  ProcessGroupKiller killer() const { return ProcessGroupKiller(pid_, gate_); }
  // The writing end of the child's standard input when it was started with a pipe there; the
  // caller closes it to give the child the end of its input.
  UniqueFd take_stdin() { return UniqueFd(std::exchange(stdin_fd_, -1)); }

 private:
  friend void output_collector_thread(SupervisedChild child, CollectorSender sender);
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int stdin_fd_ = -1;
  std::shared_ptr<ReapGate> gate_;
};

enum class ChildStdin { Null, Pipe };

// Holders of posix_spawn's file actions and attributes, for a start that spawn_child does not
// fit (a hand-off that outlives this process keeps our output and process group).
class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Starts the command below a supervisor of its own, in a new process group, with stdin on
// /dev/null (or a pipe whose writing end the caller takes) and stdout/stderr on pipes, SIGPIPE
// and every other signal at its default, an empty signal mask and no descriptor above 2; under
// bubblewrap when the command is confined.
std::expected<SupervisedChild, StartFailure> spawn_child(const ProcessCommand& command, ChildStdin in = ChildStdin::Null);

// Once at start, before any thread writes to a pipe: a write to a child that has exited must fail
// with EPIPE rather than end this process. Children start with every signal at its default.
void ignore_broken_pipe_signal();

// The child's wait status with both byte streams (bounded as above), or the error of waiting.
struct ChildExit {
  int wait_status = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};
using CollectorMessage = Result<ChildExit>;

struct CollectorSlot;

// One-message channel from the collector thread to the waiting caller.
class CollectorSender {
 public:
  explicit CollectorSender(std::shared_ptr<CollectorSlot> slot) : slot_(std::move(slot)) {}
  CollectorSender(CollectorSender&&) noexcept = default;
  CollectorSender& operator=(CollectorSender&&) = delete;
  CollectorSender(const CollectorSender&) = delete;
  ~CollectorSender();
  // A send to a receiver that is gone is dropped.
  void send(CollectorMessage message);

 private:
  std::shared_ptr<CollectorSlot> slot_;
};

class CollectorReceiver {
 public:
  explicit CollectorReceiver(std::shared_ptr<CollectorSlot> slot) : slot_(std::move(slot)) {}
  enum class Status { Message, Timeout, Closed };
  // Waits at most `timeout`; on Status::Message the message is moved into `out`.
  Status receive_for(std::chrono::milliseconds timeout, std::optional<CollectorMessage>& out);

 private:
  std::shared_ptr<CollectorSlot> slot_;
};

std::pair<CollectorSender, CollectorReceiver> collector_channel();

// Body of the thread that owns a started child: reads both pipes to their ends at once, waits for
// the child, reaps it and sends one message. Run it on a detached thread.
void output_collector_thread(SupervisedChild child, CollectorSender sender);

// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace qd
