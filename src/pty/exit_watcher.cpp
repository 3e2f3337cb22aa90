#include "pty/session_internal.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/host.hpp"
#include "pty/process_groups.hpp"

namespace qd {

using namespace pty_detail;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Once the child has ended within its grace period, how often the exit watcher looks whether the
// rest of its session has gone too, so that the exit is not held back for the whole grace.
constexpr milliseconds kMemberPoll{50};
// How long the exit watcher waits for the reader while the reader is idle, and in all.
constexpr milliseconds kReaderIdleWait{1000};
constexpr milliseconds kReaderMaxWait{10000};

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

}  // namespace

namespace pty_detail {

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

}  // namespace pty_detail

}  // namespace qd
