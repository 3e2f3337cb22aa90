#include "pty/session_internal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text_cut.hpp"
#include "core/uuid.hpp"
#include "pty/shell_choice.hpp"

extern char** environ;

namespace qd {

using namespace pty_detail;

namespace {

class ThreadSlot {
 public:
  explicit ThreadSlot(std::shared_ptr<SessionRegistry> reg) : reg_(std::move(reg)) {}
  ~ThreadSlot() {
    std::lock_guard lock(reg_->threads_mutex);
    --reg_->live_threads;
    reg_->threads_cv.notify_all();
  }
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

 private:
  std::shared_ptr<SessionRegistry> reg_;
};

// Counts the thread before it exists, so that exit handling never misses one being born.
template <class F>
Result<void> start_thread(const std::shared_ptr<SessionRegistry>& reg, F body) {
  {
    std::lock_guard lock(reg->threads_mutex);
    ++reg->live_threads;
  }
  try {
    std::thread([reg, body = std::move(body)]() mutable {
      ThreadSlot slot(reg);
      try {
        body();
      } catch (const std::exception& e) {
        log_line(std::string("terminal session thread failed: ") + e.what());
      } catch (...) {
        log_line("terminal session thread failed");
      }
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(reg->threads_mutex);
    --reg->live_threads;
    reg->threads_cv.notify_all();
    return fail(e.what());
  }
  return {};
}

// The folder rule: none for no, blank or "." cwd; absolute paths canonicalised when possible;
// relative ones taken against the application's working directory. A folder is its name's real
// bytes: the child changes into it, and a name that is not UTF-8 made text names another.
std::optional<std::string> resolve_start_folder(const std::optional<std::string>& cwd) {
  namespace fs = std::filesystem;
  if (!cwd) return std::nullopt;
  const std::string t(trim_blanks(*cwd));
  if (t.empty() || t == ".") return std::nullopt;
  std::error_code ec;
  if (t.front() == '/') {
    fs::path canon = fs::canonical(t, ec);
    return ec ? t : canon.string();
  }
  fs::path here = fs::current_path(ec);
  if (ec) return t;
  fs::path joined = here / t;
  if (fs::exists(joined, ec)) {
    fs::path canon = fs::canonical(joined, ec);
    return ec ? joined.string() : canon.string();
  }
  return joined.string();
}

bool usable_env_name(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos;
}

void set_env(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  for (auto& entry : env)
    if (entry.starts_with(prefix)) {
      ::explicit_bzero(entry.data(), entry.size());
      entry = prefix + value;
      return;
    }
  env.push_back(prefix + value);
}

void wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

Result<std::string> pty_spawn(AppHost& app, AppState& state, const PtySpawnOptions& options,
                              const ByokKeyLookup& byok_key) {
  std::shared_ptr<SessionRegistry> reg = registry_of(state);
  const std::string id = new_uuid_v4();
  if (!reg) return fail("Failed to open PTY: " + os_error_text(ENODEV));
  std::optional<std::string> folder = resolve_start_folder(options.cwd);
  if (folder && options.require_cwd) TRY_VOID(check_start_folder(*folder));
  auto pty = open_pty(options.cols, options.rows);
  if (!pty) return fail("Failed to open PTY: " + pty.error());

  ChildLaunch launch;
  launch.program = session_program(options.shell);
  launch.args = options.args;
  launch.group = ChildGroup::SessionWithTerminal;
  std::error_code ec;
  if (!folder || !std::filesystem::is_directory(*folder, ec)) {
    if (auto home = home_dir()) folder = home->string();
    else folder.reset();
  }
  launch.cwd = folder;

  for (char** e = environ; e && *e; ++e) launch.env.emplace_back(*e);
  std::string key;
  if (options.text_byok_agent) {
    if (!byok_key) return fail("Save a text BYOK key in Settings before starting this agent");
    auto looked_up = byok_key();
    if (!looked_up) return fail(looked_up.error());
    key = std::move(*looked_up);
    set_env(launch.env, "QUELMARIS_BYOK_API_KEY", key);
  }
  for (const auto& [name, value] : options.env)
    if (usable_env_name(name) && value.find('\0') == std::string::npos) set_env(launch.env, name, value);
  set_env(launch.env, "TERM", "xterm-256color");
  set_env(launch.env, "COLORTERM", "truecolor");

  // The reader and the writer get descriptors of their own, taken before the child exists so
  // that a failure here leaves no child behind.
  auto refuse = [&](const char* what, int e) {
    wipe(key);
    for (auto& entry : launch.env) wipe(entry);
    return fail(what + os_error_text(e));
  };
  UniqueFd reader_fd(::fcntl(pty->master.get(), F_DUPFD_CLOEXEC, 3));
  if (!reader_fd) return refuse("Failed to clone PTY reader: ", errno);
  UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_fd) return refuse("Failed to clone PTY reader: ", errno);
  UniqueFd room_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!room_fd) return refuse("Failed to clone PTY reader: ", errno);
  auto writer = std::make_shared<WriteQueue>();
  writer->fd.reset(::fcntl(pty->master.get(), F_DUPFD_CLOEXEC, 3));
  if (!writer->fd) return refuse("Failed to take PTY writer: ", errno);
  writer->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!writer->wake) return refuse("Failed to take PTY writer: ", errno);

  launch.stdin_fd = launch.stdout_fd = launch.stderr_fd = pty->slave.get();
  auto child = ChildProcess::start(launch);
  // The key lives on only in the child's environment.
  wipe(key);
  for (auto& entry : launch.env) wipe(entry);
  if (!child) return fail("Failed to spawn shell: " + child.error());
  // Only the child holds its side now, so the reader sees the end once the child's side closes.
  pty->slave.reset();

  // From here on, dropping the session on a failure closes the writer's queue and so ends the
  // writer.
  auto session = std::make_shared<PtySession>();
  session->id = id;
  session->child_pid = static_cast<std::uint32_t>((*child)->pid());
  session->master = std::move(pty->master);
  session->child = *child;
  session->reader = std::make_shared<ReaderState>();
  session->reader->stop_fd = std::move(stop_fd);
  session->reader->flow->room = std::move(room_fd);
  session->writer = writer;
  session->own_shell = is_shell_program(launch.program, launch.args);
  session->title = options.title.value_or("");
  static std::atomic<std::uint64_t> spawns{0};
  session->started = ++spawns;
  auto undo = [&](const std::string& why) {
    session->child->signal_group(SIGKILL);
    session->child->reap();
    return fail("Failed to spawn shell: " + why);
  };

  if (auto started = start_thread(reg, [writer, id] { run_writer(writer, id); }); !started)
    return undo(started.error());
  {
    std::lock_guard lock(reg->threads_mutex);
    std::erase_if(reg->readers, [](const auto& r) { return r.expired(); });
    reg->readers.push_back(session->reader);
  }
  auto started = start_thread(reg, [&app, id, fd = std::make_shared<UniqueFd>(std::move(reader_fd)),
                                    rs = session->reader]() mutable { run_reader(app, id, std::move(*fd), rs); });
  if (!started) return undo(started.error());

  bool inserted = false;
  {
    std::lock_guard lock(reg->mutex);
    if (!reg->closed) inserted = reg->sessions.emplace(id, session).second;
  }
  if (!inserted) {
    // The application is exiting: kill_all_sessions has already passed this session by.
    stop_reader(*session->reader);
    return undo(os_error_text(ECANCELED));
  }

  auto watching = start_thread(reg, [&app, reg, id, child = session->child, rs = session->reader] {
    run_exit_watcher(app, reg, id, child, rs);
  });
  if (!watching) {
    // Without a watcher nobody would reap the child or announce its end: undo the session.
    {
      std::lock_guard lock(reg->mutex);
      reg->sessions.erase(id);
    }
    stop_reader(*session->reader);
    session->child->signal_group(SIGKILL);
    session->child->reap();
    return fail("Failed to spawn shell: " + watching.error());
  }
  return id;
}

}  // namespace qd
