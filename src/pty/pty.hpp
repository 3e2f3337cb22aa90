#pragma once
// Terminal sessions: child programs on pseudo-terminals, their output pushed to the window
// "main" as "pty-output", their end as "pty-exit"; and brief delivery to the main agent, which
// writes into a session only when the agent program runs under that session's shell.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_record.hpp"
#include "core/result.hpp"

namespace qd {

class AppHost;
class Dispatcher;
struct AppState;
struct PtySession;
namespace pty_detail {
struct ReaderState;
}

// The argument `options` of pty_spawn.
struct PtySpawnOptions {
  std::optional<std::string> cwd;
  std::optional<std::string> shell;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> args;
  bool text_byok_agent = false;
  // `requireCwd`: a folder that does not exist, is not a folder or cannot be entered refuses the
  // start instead of the child starting in the home folder.
  bool require_cwd = false;
  // `title`: the pane's title, by which the question before ending a running program names it.
  std::optional<std::string> title;
};

// The argument `payload` of pty_write and pty_write_agent.
struct PtyWritePayload {
  std::string id;
  std::string data;
};

Result<PtySpawnOptions> decode_pty_spawn_options(const json& value);

// Whether a session can start in folder: it exists (links followed), is a folder and may be
// entered. Nothing in it is read, so a folder of any size costs three system calls, and a folder
// that may be entered but not listed passes, as it does for the shell. The refusals are "Path does
// not exist: {folder}" (with the nearest existing folder as a hint), "Not a directory: {folder}"
// and "Cannot enter the folder: {error}".
Result<void> check_start_folder(const std::string& folder);
Result<PtyWritePayload> decode_pty_write_payload(const json& value);

// The sessions part of AppState. The map lock is held only to find, insert or remove an entry;
// each session has a writer thread of its own, so one child that does not read its input holds
// up nobody else, the caller included.
struct SessionRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PtySession>> sessions;
  // Set by kill_all_sessions: a spawn still under way then ends its child instead of adding it.
  bool closed = false;

  // Reader and exit-watcher threads still running, so that exit handling can wait for them.
  // threads_mutex is never held together with mutex.
  std::mutex threads_mutex;
  std::condition_variable threads_cv;
  std::size_t live_threads = 0;
  // Every reader still running, also those that outlive their session while a background
  // program holds the terminal; exit handling stops them all.
  std::vector<std::weak_ptr<pty_detail::ReaderState>> readers;
};

// The text-provider key look-up (the key store), handed in so that this module does not depend
// on the vault; its failure message is passed on unchanged.
using ByokKeyLookup = std::function<Result<std::string>()>;

// Starts a session and returns its id. Output events may be sent before this returns. The
// session's threads send through app, which must outlive them: kill_all_sessions at exit ends
// them. app must call every `delivered` it is handed, or the session stops reading after
// kPtyMaxEventsInFlight events.
// Blocking: the key look-up may wait seconds on the vault, so it runs off the GTK thread.
Result<std::string> pty_spawn(AppHost& app, AppState& state, const PtySpawnOptions& options,
                              const ByokKeyLookup& byok_key);

using PtyWriteDone = std::function<void(Result<void>)>;
// Hands data to the session's writer and returns at once; the writer writes payloads one after
// the other in the order they were handed in, whoever handed them in. done is called exactly
// once: here, when the session is unknown or its queue is full, else from the writer once every
// byte is in the terminal, or with the reason none of the rest will be. A payload waits for as
// long as its child takes to read it; what may wait is bounded per session instead (below).
void pty_write(AppState& state, PtyWritePayload payload, PtyWriteDone done);
// The same, waiting for done; only for callers that are off the GTK thread.
Result<void> pty_write(AppState& state, const PtyWritePayload& payload);
Result<void> pty_resize(AppState& state, std::string_view id, std::uint16_t cols, std::uint16_t rows);
// Removes the session and has its exit watcher end every process group of the child's session
// (SIGHUP, then SIGKILL after a grace period); returns without waiting for either. Unknown ids
// are no error.
void pty_kill(AppState& state, std::string_view id);
// Ends every session as pty_kill does and waits a short, bounded time for their threads to
// finish, so that none of them outlives the application handle. Later spawns fail.
void kill_all_sessions(AppState& state);

// What ending a session would end besides its shell: the program that runs in the terminal's
// foreground when its process group is not the shell's (vim, a dev server), or the session's own
// program when that is not a shell. None when only the shell runs or the session is gone.
std::optional<std::string> pty_foreground_program(AppState& state, std::string_view id);

struct RunningProgram {
  std::string session_id;
  std::string program;
  std::string title;  // the pane's, empty when the page gave none
};
// The same for every session, for the question before the application ends them all.
std::vector<RunningProgram> pty_running_programs(AppState& state);
// "vim in Shell, npm in Dev Server".
std::string running_programs_text(const std::vector<RunningProgram>& programs);

// Blocking; runs on the task pool. Writes the brief only when the main agent runs under the
// session's child.
Result<void> pty_write_agent(AppState& state, const PtyWritePayload& payload);
Result<void> send_brief_to_main_agent(SessionRegistry& sessions, std::string_view id, std::string_view data);

// Adds pty_kill and pty_resize (sync), pty_spawn (blocking, on a lane of its own so that a slow
// vault holds up no file command), pty_write (deferred: answered by the session's writer) and
// pty_write_agent (async).
void register_pty_commands(Dispatcher& dispatcher, ByokKeyLookup byok_key);

// How much output may wait for the page per session, and how large one event grows. The page's
// terminal draws large writes for less than small ones, and four events in flight are the
// megabyte that a pane lets its emulator queue before it holds the session (OUTPUT_HIGH_WATER in
// ui/src/terminal/XTermPane.tsx), so a flood never waits on a round trip while the pane would
// still take more.
inline constexpr std::size_t kPtyMaxEventBytes = 256 * 1024;
inline constexpr std::size_t kPtyMaxEventsInFlight = 4;

// How much input may wait for one session's child: a paste of several MB still goes through to a
// child that reads slowly or pauses for a while, while one that never reads holds no more than
// this. A payload that does not fit is refused whole, so none of it goes in.
inline constexpr std::size_t kPtyMaxQueuedWriteBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kPtyMaxQueuedWrites = 4096;

}  // namespace qd
