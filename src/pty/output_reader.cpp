#include "pty/session_internal.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "core/host.hpp"
#include "core/stage_trace.hpp"
#include "pty/utf8_stream.hpp"

namespace qd {

using namespace pty_detail;
using Clock = std::chrono::steady_clock;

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

void drain(int eventfd) {
  std::uint64_t count;
  ssize_t ignored = ::read(eventfd, &count, sizeof count);
  (void)ignored;
}

}  // namespace

namespace pty_detail {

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

}  // namespace pty_detail

}  // namespace qd
