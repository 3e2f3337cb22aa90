#include "pty/session.hpp"

#include <unistd.h>

#include <chrono>
#include <future>

#include "core/app_state.hpp"
#include "pty/session_internal.hpp"

namespace qd {

using namespace pty_detail;
using std::chrono::milliseconds;

namespace {

// How long a child's session has between SIGHUP and SIGKILL.
constexpr milliseconds kEndGrace{500};
constexpr milliseconds kExitThreadsWait{3000};

}  // namespace

namespace pty_detail {

std::shared_ptr<SessionRegistry> registry_of(AppState& state) { return state.sessions; }

}  // namespace pty_detail

namespace {

std::shared_ptr<PtySession> find_session(SessionRegistry& reg, std::string_view id) {
  std::lock_guard lock(reg.mutex);
  auto it = reg.sessions.find(std::string(id));
  return it == reg.sessions.end() ? nullptr : it->second;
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
