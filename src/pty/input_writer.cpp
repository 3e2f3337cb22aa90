#include "pty/session_internal.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "core/stage_trace.hpp"

namespace qd {

using namespace pty_detail;

namespace {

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

}  // namespace

namespace pty_detail {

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

}  // namespace pty_detail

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

}  // namespace qd
