/*
 * Drains a supervised child's stdout and stderr, reaps the child and hands the outcome to a
 * waiting receiver. The collector thread reads both pipes until each ends, keeping a bounded head
 * and tail per stream, and only then waits for the exit. The result travels through a one-message
 * slot shared by sender and receiver under its mutex. The child's gate mutex orders reaping
 * against anyone else who signals the process.
 */
#include "core/supervised.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/supervised_internal.hpp"
#include "core/utf8_text.hpp"

namespace qd {

struct CollectorSlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<CollectorMessage> message;
  bool sender_gone = false;
};

namespace {

// Output of one stream: the first bytes, the last bytes and how many fell between them.
class BoundedCapture {
 public:
  // With a head limit of 4 and a tail limit of 3, appending 11 bytes "abcdefghijk" puts "abcd" in
  // the head and 7 bytes in the tail; 7 exceeds 6, so trim drops "efgh", keeps "ijk" and counts 4
  // omitted.
  void append(const char* data, size_t size) {
    size_t to_head = std::min(size, captured_stream_head_bytes - head_.size());
    head_.append(data, to_head);
    tail_.append(data + to_head, size - to_head);
    // Trim in batches so a flood costs amortised constant time per byte.
    if (tail_.size() > 2 * captured_stream_tail_bytes) trim();
  }
  std::string take() {
    // Between appends the tail may hold up to twice its limit, so a last trim is needed for the
    // size and the omitted count to be right.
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

}  // namespace

CollectorSender::~CollectorSender() {
  if (!slot_) return;
  std::lock_guard lock(slot_->mutex);
  slot_->sender_gone = true;
  slot_->ready.notify_all();
}

// A message still waiting in the slot wins; a later one is dropped.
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
  // The message is checked before sender_gone, so a result sent just before the sender's
  // destruction is still delivered; Closed comes only with an empty slot.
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

// End of file needs every holder of a pipe's write end to close it, so a descendant that inherited
// one keeps this loop waiting after the child itself has exited.
void output_collector_thread(SupervisedChild child, CollectorSender sender) {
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
        // poll skips negative descriptors, so a finished stream stops waking the loop; the real
        // descriptor is closed after it.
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
      if (child.gate_->stop_fd >= 0) ::close(std::exchange(child.gate_->stop_fd, -1));
    }
    child.pid_ = -1;
    sender.send(fail(os_error_text(err)));
    return;
  }
  int status = 0;
  {
    // The child has already exited here, so waitpid does not hold the gate for long.
    std::lock_guard lock(child.gate_->mutex);
    while (::waitpid(child.pid_, &status, 0) < 0 && errno == EINTR) {
    }
    child.gate_->reaped = true;
    if (child.gate_->stop_fd >= 0) ::close(std::exchange(child.gate_->stop_fd, -1));
  }
  child.pid_ = -1;
  sender.send(ChildExit{status, captured[0].take(), captured[1].take()});
}

std::string decode_utf8_lossy(std::string_view bytes) { return utf8_lossy(bytes); }

}  // namespace qd
