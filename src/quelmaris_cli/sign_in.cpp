/*
 * Runs the agent's login, logout and update as child processes and turns exit status and output
 * into a message or a failure. Each operation first resolves which program to run. Login writes
 * the password to the child's input and waits on a channel that a detached collector thread fills;
 * the terminal variant only starts a desktop terminal and leaves the rest to the user. Logout
 * deletes the session files whatever the command reported, and update holds the install lock until
 * the new program has been detected.
 */
#include "quelmaris_cli/sign_in.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "build_config.hpp"
#include "core/file_modes.hpp"
#include "core/run_allocations.hpp"
#include "core/text_cut.hpp"
#include "core/utf8_text.hpp"
#include "core/write_all.hpp"
#include "quelmaris_cli/bundled_package.hpp"
#include "quelmaris_cli/session_files.hpp"

extern char** environ;

namespace qd::cli {

namespace fs = std::filesystem;

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Started, not waited for by the caller: a thread of its own reaps it whenever it ends. Default
// signals and an empty mask, as every child gets; standard input on /dev/null.
Result<void> start_detached(const fs::path& program, const std::vector<std::string>& args) {
  // posix_spawn wants pointers to writable characters. They point into this copy, which must stay
  // unchanged and alive until the spawn returns.
  std::vector<std::string> text = args;
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Every descriptor from 3 up is closed in the child, so the terminal keeps none of this
  // process's files or sockets open. Output and error stay inherited.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  // Ignored and blocked signals would otherwise pass on to the child. The new session also
  // detaches the terminal from this process's group.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &empty);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = 0;
  {
    // A terminal for the user: it creates with the user's own mask.
    UserCreationMaskScope user_mask;
    // posix_spawn returns the error number itself, and it does no PATH search, so the program must
    // be a path already found.
    rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  }
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(os_error_text(rc));
  // Without the wait an ended terminal would remain a zombie. An interrupted wait is repeated.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// "\n  \nfoo\nbar" gives "foo"; text with blank lines only gives an empty string, which the login
// replaces with a general message.
std::string first_non_blank_line(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = trim_white_space(text.substr(0, nl));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

}  // namespace

std::string cli_not_found_message() {
  return "Quelmaris CLI not found. Install it from: " + std::string(build::cli_download_page_url);
}

Result<std::string> cli_login(const std::optional<std::string>& cli_path, const std::string& email,
                              const std::string& password, CliDetectionCache& cache,
                              std::chrono::milliseconds time_limit) {
  const std::string program = resolve_cli_program(cli_path, cache);
  const std::string address(trim_white_space(email));
  if (address.empty()) return fail("Email is required.");
  // The password is tested for emptiness but not trimmed, since blanks may belong to it.
  if (password.empty()) return fail("Password is required.");
  if (bare_cli_name_missing(program)) return fail(cli_not_found_message());

  ProcessCommand command = cli_command(program, {"login", "-e", address});
  TRY(RunAllocation run, allocate_run("login", login_run_reservation_bytes));
  // Points the child's temporary files into this run's folder, whichever of the three variables it
  // consults.
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) command.env[name] = run.path().string();

  auto started = spawn_child(command, ChildStdin::Pipe);
  if (!started) return fail("Failed to start quelmaris login: " + started.error().reason);
  SupervisedChild child = std::move(*started);
  // The killer and the input end must be taken before the child is moved into the collector
  // thread; afterwards this function can reach the process only through them.
  const ProcessGroupKiller killer = child.killer();
  UniqueFd input = child.take_stdin();
  auto [sender, receiver] = collector_channel();
  std::thread(output_collector_thread, std::move(child), std::move(sender)).detach();

  std::string line = password;
  line += '\n';
  // A write error is kept rather than returned at once, so that the line is overwritten and the
  // pipe closed on both paths.
  Result<void> written;
  if (const int err = write_all(input.get(), line)) written = fail(os_error_text(err));
  std::fill(line.begin(), line.end(), '\0');
  input.reset();  // the end of its input
  if (!written) {
    // The collector reaps what the kill leaves.
    killer.kill();
    return fail("Failed to send credentials: " + written.error());
  }

  std::optional<CollectorMessage> message;
  if (receiver.receive_for(time_limit, message) != CollectorReceiver::Status::Message) {
    killer.kill();
    // After the kill, the collector gets up to two seconds to report before this function returns
    // and the run goes out of scope. What it reports is ignored.
    std::optional<CollectorMessage> settled;
    receiver.receive_for(std::chrono::seconds(2), settled);
    return fail(fmt::format("Login timed out after {}s. Check your network connection and try again.",
                            std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()));
  }
  // The optional holds a result of its own: the first dereference reaches that result, the second
  // the exit record.
  if (!*message) return fail("Login process failed: " + message->error());
  const ChildExit& exit = **message;
  // Standard output comes first, so a failure message is taken from it before standard error.
  // Lossy decoding keeps stray bytes from spoiling the text.
  const std::string output = decode_utf8_lossy(exit.stdout_bytes) + decode_utf8_lossy(exit.stderr_bytes);
  const bool exited_zero = WIFEXITED(exit.wait_status) && WEXITSTATUS(exit.wait_status) == 0;
  // A zero exit alone is not enough; the phrase must appear too, in any letter case and on either
  // stream.
  if (exited_zero && lower_ascii(output).find("logged in successfully") != std::string::npos)
    return std::string(trim_white_space(output));
  std::string first = first_non_blank_line(output);
  if (first.empty()) return fail("Login failed. Check your email and password and try again.");
  return fail(first);
}

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens it again. it's becomes 'it'\''s', and empty text
// becomes ''.
std::string quote_for_shell(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

// The parts are joined with semicolons, so the reminder and the prompt appear even when the login
// fails.
std::string login_terminal_script(std::string_view program) {
  // dash's read needs a variable name; without one it fails and the terminal closes at once.
  return quote_for_shell(program) +
         " login; echo; echo 'Return to Quelmaris Drelvaunt and click Refresh status.'; read -r -p 'Press Enter to "
         "close...' _";
}

Result<std::string> open_login_terminal(const std::optional<std::string>& cli_path, CliDetectionCache& cache) {
  const std::string program = resolve_cli_program(cli_path, cache);
  if (bare_cli_name_missing(program)) return fail(cli_not_found_message());
  const std::string script = login_terminal_script(program);
  // Tried in this order; the second value is the option after which that terminal expects the
  // command to run.
  static constexpr std::pair<const char*, const char*> terminals[] = {
      {"x-terminal-emulator", "-e"}, {"gnome-terminal", "--"}, {"konsole", "-e"}, {"xterm", "-e"}};
  for (const auto& [name, option] : terminals) {
    auto found = find_executable_on_path(name);
    if (!found) continue;
    // A terminal that cannot be started gives way to the next. Success here means only that one
    // was started, not that the login worked.
    if (start_detached(*found, {name, option, "sh", "-lc", script}))
      return std::string("Login terminal opened. Complete login there, then click Refresh status.");
  }
  return fail("Could not find a desktop terminal to run quelmaris login. Open a terminal and run: quelmaris login");
}

Result<std::string> cli_logout(const std::optional<std::string>& cli_path, CliDetectionCache& cache,
                               std::uint64_t time_limit_seconds) {
  const std::string program = resolve_cli_program(cli_path, cache);
  // A missing program is stored as a failure instead of being returned, so that the session files
  // below are still deleted.
  Result<std::string> outcome = bare_cli_name_missing(program)
                                    ? Result<std::string>(fail("Quelmaris CLI not found on PATH."))
                                    : run_checked(cli_command(program, {"logout"}), time_limit_seconds);
  bool deleted = false;
  for (const fs::path& candidate : cli_config_paths()) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    std::error_code ec;
    // A file that cannot be removed raises no error and simply does not count as deleted.
    if (fs::remove(candidate, ec)) deleted = true;
  }
  if (outcome) {
    if (trim_white_space(*outcome).empty()) return std::string("Logged out.");
    return *outcome;
  }
  // A failed command still counts as logged out once at least one file is gone, with its error
  // quoted. Only when nothing was deleted does the failure stand.
  if (deleted) return "Logged out (cleared local session; CLI logout reported: " + outcome.error() + ").";
  return fail(outcome.error());
}

Result<std::string> cli_update(const std::optional<std::string>& cli_path, CliDetectionCache& cache,
                               std::uint64_t time_limit_seconds) {
  // The update rewrites the same global installation as the package install.
  std::lock_guard serialised(cli_install_lock());
  const std::string program = resolve_cli_program(cli_path, cache);
  TRY(std::string output, run_checked(cli_command(program, {"update"}), time_limit_seconds));
  // What was detected before the update may no longer hold, so it is dropped before detecting
  // again. A failed update returns earlier and leaves the cache as it was.
  cache.clear();
  auto detected = cache.detect();
  if (!detected) return fail("Update completed, but Drelvaunt could not execute the updated CLI");
  return output + "\nActive CLI verified: " + detected->version + " at " + detected->path;
}

}  // namespace qd::cli
