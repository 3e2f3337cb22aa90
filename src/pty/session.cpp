#include "pty/session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "build_config.hpp"
#include "core/app_state.hpp"
#include "core/host.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/stage_trace.hpp"
#include "core/uuid.hpp"
#include "pty/process_groups.hpp"
#include "pty/utf8_stream.hpp"

extern char** environ;

namespace qd {

using namespace pty_detail;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr std::uint16_t kMinCols = 30;
constexpr std::uint16_t kMinRows = 4;
// How long a child's session has between SIGHUP and SIGKILL.
constexpr milliseconds kEndGrace{500};
// Once the child has ended within its grace period, how often the exit watcher looks whether the
// rest of its session has gone too, so that the exit is not held back for the whole grace.
constexpr milliseconds kMemberPoll{50};
// How long the exit watcher waits for the reader while the reader is idle, and in all.
constexpr milliseconds kReaderIdleWait{1000};
constexpr milliseconds kReaderMaxWait{10000};
constexpr milliseconds kExitThreadsWait{3000};
constexpr const char* kTarget = "main";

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

}  // namespace

void pty_detail::OutputFlow::taken() {
  {
    std::lock_guard lock(mutex);
    --in_flight;
  }
  cv.notify_all();
  const std::uint64_t one = 1;
  ssize_t ignored = ::write(room.get(), &one, sizeof one);
  (void)ignored;
}

namespace {

void stop_reader(ReaderState& rs) {
  OutputFlow& flow = *rs.flow;
  {
    std::lock_guard lock(flow.mutex);
    flow.stop = true;
  }
  flow.cv.notify_all();
  const std::uint64_t one = 1;
  ssize_t ignored = ::write(rs.stop_fd.get(), &one, sizeof one);
  (void)ignored;
}

void drain(int eventfd) {
  std::uint64_t count;
  ssize_t ignored = ::read(eventfd, &count, sizeof count);
  (void)ignored;
}

// The reader: merges reads into events of up to kPtyMaxEventBytes and keeps characters whole
// across reads. While the page has taken every event, what the terminal holds goes out as soon as
// it is read: a keystroke's echo waits for nothing, and output that keeps coming merges by itself
// while its first event is on its way. While events wait for the page, the page is busy anyway:
// the reader fills the next event and sends it once it is full or the page has caught up, so a
// flood reaches the page in whole events, which its terminal draws for less than many small ones.
// With kPtyMaxEventsInFlight events waiting and the next one full it reads nothing more, so the
// child blocks on its writes instead of output piling up here.
void run_reader(AppHost& host, const std::string& id, UniqueFd fd, std::shared_ptr<ReaderState> rs) {
  std::shared_ptr<OutputFlow> flow = rs->flow;
  Utf8Stream utf8;
  std::string batch(kPtyMaxEventBytes, '\0');
  std::size_t len = 0;
  std::optional<int> read_error;
  bool ended = false;
  bool stopped = false;

  // Events the page has not taken yet.
  auto in_flight = [&] {
    std::lock_guard lock(flow->mutex);
    if (flow->stop) stopped = true;
    return flow->in_flight;
  };
  auto send = [&](std::string text) {
    const std::size_t text_bytes = text.size();
    {
      std::unique_lock lock(flow->mutex);
      if (flow->in_flight >= kPtyMaxEventsInFlight) {
        rs->waiting_for_page = true;
        flow->cv.wait(lock, [&] { return flow->in_flight < kPtyMaxEventsInFlight || flow->stop; });
        rs->waiting_for_page = false;
      }
      if (flow->stop) return false;
      ++flow->in_flight;
    }
    json payload = {{"id", id}, {"data", std::move(text)}};
    trace_stage("emit", id, text_bytes);
    host.emit_with_ack("pty-output", std::move(payload), std::string(kTarget), [flow] { flow->taken(); });
    rs->last_progress = Clock::now().time_since_epoch().count();
    return true;
  };
  // Reads what the terminal has, up to a full batch.
  auto read_some = [&] {
    while (len < batch.size()) {
      const ssize_t n = ::read(fd.get(), batch.data() + len, batch.size() - len);
      if (n > 0) {
        len += static_cast<std::size_t>(n);
        trace_stage("read", id, static_cast<std::size_t>(n));
        rs->last_progress = Clock::now().time_since_epoch().count();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) read_error = errno;  // EIO: every holder of the child side has closed it
      ended = true;
      return;
    }
  };

  while (true) {
    const std::size_t waiting = in_flight();
    if (stopped) break;
    const bool can_send = waiting < kPtyMaxEventsInFlight;
    const bool page_idle = waiting == 0;
    const bool full = len == batch.size();
    if (len > 0 && can_send && (full || ended || page_idle)) {
      std::string text = utf8.feed(std::string_view(batch.data(), len));
      len = 0;
      if (!text.empty() && !send(std::move(text))) break;
      continue;
    }
    if (ended && len == 0) break;
    // Wait for more output (unless the batch is full or the output has ended), for the page to
    // take an event, or for the stop.
    pollfd fds[3] = {{rs->stop_fd.get(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    if (!full && !ended) fds[1].fd = fd.get();
    if (!page_idle) fds[2].fd = flow->room.get();
    rs->waiting_for_page = len > 0 && !page_idle;  // output held back until the page catches up
    const int r = ::poll(fds, 3, -1);
    rs->waiting_for_page = false;
    if (r < 0 && errno == EINTR) continue;
    if (fds[0].revents) {
      stopped = true;
      break;
    }
    if (fds[2].revents) drain(flow->room.get());
    // A failed poll falls through to the read, which reports the problem.
    if (fds[1].fd >= 0 && (r < 0 || fds[1].revents)) read_some();
  }
  if (!stopped) {
    std::string rest = utf8.finish();
    if (!rest.empty()) send(std::move(rest));
    if (read_error)
      host.emit("pty-error", json("PTY read error (" + id + "): " + os_error_text(*read_error)), std::string(kTarget));
  }
  {
    std::lock_guard lock(rs->mutex);
    rs->done = true;
  }
  rs->cv.notify_all();
}

// Waits for the reader to pass on the last output. The wait goes on while the reader keeps
// reading or waits for the page, since that is output the child wrote before it ended; it gives
// up once the reader has been idle for a second (a background program still holds the terminal).
bool wait_for_reader(ReaderState& rs, bool ended_on_request) {
  const auto start = Clock::now();
  std::unique_lock lock(rs.mutex);
  while (true) {
    const auto now = Clock::now();
    const auto last = Clock::time_point(Clock::duration(rs.last_progress.load()));
    Clock::time_point until = std::max(last, start) + kReaderIdleWait;
    if (ended_on_request) until = start + kReaderIdleWait;
    else if (rs.waiting_for_page) until = now + kReaderIdleWait;
    until = std::min(until, start + kReaderMaxWait);
    if (now >= until) return rs.done;
    if (rs.cv.wait_until(lock, until, [&] { return rs.done; })) return true;
  }
}

// The child's own group through its pidfd, every other group of its session as /proc lists
// them. Returns whether processes other than the child are still running.
bool signal_session(ChildProcess& child, int sig) {
  child.signal_group(sig);
  return signal_session_groups(child.pid(), child.foreground_group(), sig);
}

void run_exit_watcher(AppHost& host, const std::shared_ptr<SessionRegistry>& reg, const std::string& id,
                      std::shared_ptr<ChildProcess> child, std::shared_ptr<ReaderState> rs) {
  bool ended = false;
  bool hung_up = false;
  bool killed = false;
  while (true) {
    if (!hung_up && child->end_requested()) {
      signal_session(*child, SIGHUP);
      // Stopped jobs see the hang-up only once they run again.
      signal_session(*child, SIGCONT);
      hung_up = true;
    }
    const auto due = child->kill_due();
    if (hung_up && !killed && Clock::now() >= *due) {
      signal_session(*child, SIGKILL);
      killed = true;
    }
    // An ended child stays unreaped until the rest of its session is dealt with: as long as it
    // is, its number, which is the session id the sweep looks for, cannot be handed out again.
    if (ended && (!hung_up || killed || !session_has_members(child->pid()))) break;
    pollfd fds[2] = {{child->wake_fd(), POLLIN, 0}, {child->pidfd(), POLLIN, 0}};
    int timeout = -1;
    if (hung_up && !killed) {
      auto left = std::chrono::ceil<milliseconds>(*due - Clock::now());
      if (ended) left = std::min(left, kMemberPoll);
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    const int r = ::poll(fds, ended ? 1 : 2, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (fds[0].revents) {
      std::uint64_t count;
      ssize_t ignored = ::read(child->wake_fd(), &count, sizeof count);
      (void)ignored;
    }
    if (!ended && fds[1].revents) ended = true;
  }
  const std::optional<int> code = child->reap();

  std::shared_ptr<PtySession> mine;
  {
    std::lock_guard lock(reg->mutex);
    auto it = reg->sessions.find(id);
    if (it != reg->sessions.end() && it->second->child == child) {
      mine = std::move(it->second);
      reg->sessions.erase(it);
    }
  }
  mine.reset();

  const bool on_request = child->end_requested();
  if (!wait_for_reader(*rs, on_request) && on_request) {
    // The pane is gone; whatever still holds the terminal is cut off rather than read on.
    stop_reader(*rs);
    std::unique_lock lock(rs->mutex);
    rs->cv.wait_for(lock, kReaderIdleWait, [&] { return rs->done; });
  }
  json payload = {{"id", id}, {"code", code ? json(*code) : json(nullptr)}};
  host.emit("pty-exit", std::move(payload), std::string(kTarget));
}

struct Pty {
  UniqueFd master;
  UniqueFd slave;
};

Result<void> set_size(int fd, std::uint16_t cols, std::uint16_t rows) {
  winsize ws{};
  ws.ws_row = std::max(rows, kMinRows);
  ws.ws_col = std::max(cols, kMinCols);
  if (::ioctl(fd, TIOCSWINSZ, &ws) < 0) return fail(os_error_text(errno));
  return {};
}

Result<Pty> open_pty(std::uint16_t cols, std::uint16_t rows) {
  Pty pty;
  pty.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.master) return fail(os_error_text(errno));
  if (::grantpt(pty.master.get()) < 0 || ::unlockpt(pty.master.get()) < 0) return fail(os_error_text(errno));
#ifdef TIOCGPTPEER
  pty.slave.reset(::ioctl(pty.master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
#endif
  if (!pty.slave) {
    char name[128];
    if (int e = ::ptsname_r(pty.master.get(), name, sizeof name); e != 0) return fail(os_error_text(e));
    pty.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.slave) return fail(os_error_text(errno));
  }
  TRY_VOID(set_size(pty.master.get(), cols, rows));
  // The writer waits for room in poll, where closing the session can wake it; the reader polls
  // anyway.
  const int flags = ::fcntl(pty.master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pty.master.get(), F_SETFL, flags | O_NONBLOCK) < 0) return fail(os_error_text(errno));
  return pty;
}

std::string trim(std::string_view s) {
  const auto ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The folder rule: none for no, blank or "." cwd; absolute paths canonicalised when possible;
// relative ones taken against the application's working directory. A folder is its name's real
// bytes: the child changes into it, and a name that is not UTF-8 made text names another.
std::optional<std::string> resolve_start_folder(const std::optional<std::string>& cwd) {
  namespace fs = std::filesystem;
  if (!cwd) return std::nullopt;
  const std::string t = trim(*cwd);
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

std::string choose_program(const PtySpawnOptions& o) {
  if (o.shell) return *o.shell;
  const char* shell = std::getenv("SHELL");
  if (shell && *shell) return shell;
  return "/bin/bash";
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

std::shared_ptr<SessionRegistry> registry_of(AppState& state) { return state.sessions; }

std::shared_ptr<PtySession> find_session(SessionRegistry& reg, std::string_view id) {
  std::lock_guard lock(reg.mutex);
  auto it = reg.sessions.find(std::string(id));
  return it == reg.sessions.end() ? nullptr : it->second;
}

// Writes what the terminal takes now, without waiting; answers how much that was.
Result<std::size_t> write_what_fits(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail("Failed to write to PTY: " + os_error_text(errno));
    break;
  }
  return off;
}

// Writes one payload whole. False when the queue was closed before it was.
Result<bool> write_payload(const WriteQueue& q, std::string_view data) {
  std::size_t off = 0;
  while (true) {
    TRY(const std::size_t n, write_what_fits(q.fd.get(), data.substr(off)));
    off += n;
    if (off == data.size()) return true;
    // The child has not read what came before: wait for room, or for the session to go.
    pollfd fds[2] = {{q.fd.get(), POLLOUT, 0}, {q.wake.get(), POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail("Failed to write to PTY: " + os_error_text(errno));
    if (fds[1].revents) return false;
    if ((fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & POLLOUT))
      return fail("Failed to write to PTY: " + os_error_text(EIO));
  }
}

// The session's writer: payloads in the order they came, each answered once it is in or has
// failed. A failed payload does not stop the ones behind it; they were typed after it.
void run_writer(const std::shared_ptr<WriteQueue>& q, const std::string& id) {
  std::unique_lock lock(q->mutex);
  while (true) {
    q->cv.wait(lock, [&] { return q->closed || !q->payloads.empty(); });
    if (q->closed) break;
    WriteQueue::Payload current = std::move(q->payloads.front());
    q->payloads.pop_front();
    lock.unlock();
    Result<bool> written = write_payload(*q, current.data);
    trace_stage("written", id, current.data.size());
    lock.lock();
    // A write cut short by the session's end counts as one to a session that is gone.
    if ((written && !*written) || (!written && q->closed)) {
      q->payloads.push_front(std::move(current));
      break;
    }
    q->bytes -= current.size;
    --q->count;
    lock.unlock();
    current.done(written ? Result<void>{} : fail(written.error()));
    lock.lock();
  }
  std::deque<WriteQueue::Payload> left;
  left.swap(q->payloads);
  q->bytes = 0;
  q->count = 0;
  lock.unlock();
  for (auto& p : left) p.done(fail("PTY session not found: " + id));
}

std::optional<pid_t> foreground_group(int master) {
  const pid_t g = ::tcgetpgrp(master);
  if (g <= 0) return std::nullopt;
  return g;
}

// For a session taken out of the map. Its writer is closed before its child is asked to end, so
// input still waiting is answered as input to a session that is gone, not as the failed write
// that the terminal's hang-up would make of it.
void end_session(PtySession& session) {
  session.writer->close();
  session.child->request_end(kEndGrace, foreground_group(session.master.get()));
}

}  // namespace

Result<std::string> pty_spawn(AppHost& app, AppState& state, const PtySpawnOptions& options,
                              const ByokKeyLookup& byok_key) {
  std::shared_ptr<SessionRegistry> reg = registry_of(state);
  const std::string id = new_uuid_v4();
  if (!reg) return fail("Failed to open PTY: " + os_error_text(ENODEV));
  auto pty = open_pty(options.cols, options.rows);
  if (!pty) return fail("Failed to open PTY: " + pty.error());

  ChildLaunch launch;
  launch.program = choose_program(options);
  launch.args = options.args;
  launch.group = ChildGroup::SessionWithTerminal;
  std::optional<std::string> folder = resolve_start_folder(options.cwd);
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

void pty_detail::WriteQueue::push(const std::string& id, std::string data, PtyWriteDone done) {
  std::unique_lock lock(mutex);
  if (closed) {
    lock.unlock();
    done(fail("PTY session not found: " + id));
    return;
  }
  if (data.size() > kPtyMaxQueuedWriteBytes - bytes || count >= kPtyMaxQueuedWrites) {
    lock.unlock();
    done(fail("Failed to write to PTY: " + os_error_text(ENOBUFS)));
    return;
  }
  trace_stage("queued", id, data.size());
  const std::size_t size = data.size();
  if (count == 0) {
    // Nothing is queued or being written, so nothing can come between: what the terminal takes
    // goes in here and now, and a keystroke reaches the child without waiting for the writer
    // thread to wake. Only the rest, if the child is not reading, is left to the writer.
    Result<std::size_t> written = write_what_fits(fd.get(), data);
    if (!written || *written == data.size()) {
      lock.unlock();
      trace_stage("written", id, written ? *written : 0);
      done(written ? Result<void>{} : fail(written.error()));
      return;
    }
    data.erase(0, *written);
  }
  bytes += size;
  ++count;
  payloads.push_back({std::move(data), std::move(done), size});
  lock.unlock();
  cv.notify_all();
}

void pty_detail::WriteQueue::close() {
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
  }
  cv.notify_all();
  const std::uint64_t one = 1;
  ssize_t ignored = ::write(wake.get(), &one, sizeof one);
  (void)ignored;
}

PtySession::~PtySession() {
  if (writer) writer->close();
}

void pty_detail::queue_write(SessionRegistry& reg, std::string_view id, std::string data, PtyWriteDone done) {
  auto session = find_session(reg, id);
  if (!session) return done(fail("PTY session not found: " + std::string(id)));
  session->writer->push(session->id, std::move(data), std::move(done));
}

Result<void> pty_detail::write_to_session(SessionRegistry& reg, std::string_view id, std::string_view data) {
  auto answer = std::make_shared<std::promise<Result<void>>>();
  auto written = answer->get_future();
  queue_write(reg, id, std::string(data), [answer](Result<void> r) { answer->set_value(std::move(r)); });
  return written.get();
}

void pty_write(AppState& state, PtyWritePayload payload, PtyWriteDone done) {
  auto reg = registry_of(state);
  if (!reg) return done(fail("PTY session not found: " + payload.id));
  queue_write(*reg, payload.id, std::move(payload.data), std::move(done));
}

Result<void> pty_write(AppState& state, const PtyWritePayload& payload) {
  auto reg = registry_of(state);
  if (!reg) return fail("PTY session not found: " + payload.id);
  return write_to_session(*reg, payload.id, payload.data);
}

Result<void> pty_resize(AppState& state, std::string_view id, std::uint16_t cols, std::uint16_t rows) {
  auto reg = registry_of(state);
  auto session = reg ? find_session(*reg, id) : nullptr;
  if (!session) return fail("PTY session not found: " + std::string(id));
  auto r = set_size(session->master.get(), cols, rows);
  if (!r) return fail("Failed to resize PTY: " + r.error());
  return {};
}

void pty_kill(AppState& state, std::string_view id) {
  auto reg = registry_of(state);
  if (!reg) return;
  std::shared_ptr<PtySession> session;
  {
    std::lock_guard lock(reg->mutex);
    auto it = reg->sessions.find(std::string(id));
    if (it == reg->sessions.end()) return;
    session = std::move(it->second);
    reg->sessions.erase(it);
  }
  end_session(*session);
}

void kill_all_sessions(AppState& state) {
  auto reg = registry_of(state);
  if (!reg) return;
  std::map<std::string, std::shared_ptr<PtySession>> all;
  {
    std::lock_guard lock(reg->mutex);
    reg->closed = true;
    all.swap(reg->sessions);
  }
  for (auto& [id, session] : all) end_session(*session);
  all.clear();
  // The event loop has ended, so the page takes no more output; this includes readers whose
  // session ended earlier but whose terminal a background program still holds.
  std::vector<std::shared_ptr<ReaderState>> readers;
  {
    std::lock_guard lock(reg->threads_mutex);
    for (const auto& weak : reg->readers)
      if (auto r = weak.lock()) readers.push_back(std::move(r));
  }
  for (const auto& r : readers) stop_reader(*r);
  readers.clear();
  std::unique_lock lock(reg->threads_mutex);
  reg->threads_cv.wait_for(lock, kExitThreadsWait, [&] { return reg->live_threads == 0; });
}

}  // namespace qd
