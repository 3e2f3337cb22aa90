/*
 * Stores emitted events in order and lets a background thread call the delivered callbacks, first
 * in, first out. One mutex guards the events, the queue of callbacks, the counters, the delay and
 * the stop flag. A single condition variable wakes both the acker thread and the tests blocked in
 * wait_exit() or wait_output(), so each emit notifies all waiters. The queries hand out copies,
 * which stay valid while more events come in.
 */
#include "support/recorder_host.hpp"

#include <algorithm>
#include <filesystem>

namespace qd::test {

RecorderHost::RecorderHost(std::chrono::microseconds ack_delay) : ack_delay_(ack_delay) {
  acker_ = std::thread([this] { acker(); });
}

// Once stopping_ is set, the acker goes through what is still queued without further delays, so
// every pending callback has run when join() returns. A delay already being slept is not cut
// short.
RecorderHost::~RecorderHost() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  acker_.join();
}

void RecorderHost::set_ack_delay(std::chrono::microseconds d) {
  std::lock_guard lock(mutex_);
  ack_delay_ = d;
}

void RecorderHost::emit(std::string_view event, nlohmann::json payload, std::optional<std::string> target) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), std::move(payload), std::move(target)});
  cv_.notify_all();
}

void RecorderHost::emit_with_ack(std::string_view event, nlohmann::json payload, std::optional<std::string> target,
                                 std::function<void()> delivered) {
  std::lock_guard lock(mutex_);
  // The size must be taken before payload is moved away on the next line. A payload without "data"
  // counts as 0 bytes, though still as one event.
  std::size_t bytes = payload.contains("data") ? payload["data"].get_ref<const std::string&>().size() : 0;
  events_.push_back({std::string(event), std::move(payload), std::move(target)});
  pending_.push_back({std::move(delivered), bytes});
  unacked_bytes_ += bytes;
  // The peaks include the event just queued: 100 and then 50 bytes with no acknowledgement between
  // them give peaks of 2 events and 150 bytes, which stay when the queue drains.
  max_unacked_events_ = std::max(max_unacked_events_, pending_.size());
  max_unacked_bytes_ = std::max(max_unacked_bytes_, unacked_bytes_);
  cv_.notify_all();
}

void RecorderHost::acker() {
  std::unique_lock lock(mutex_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping with nothing left
    auto delay = ack_delay_;
    if (delay.count() > 0 && !stopping_) {
      // Sleeping without the lock lets emits go on and the queue build up. Only this thread
      // removes entries, so the front is still the same one afterwards.
      lock.unlock();
      std::this_thread::sleep_for(delay);
      lock.lock();
    }
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    unacked_bytes_ -= p.bytes;
    // The callback runs unlocked, so it may emit again or query this host without a deadlock.
    lock.unlock();
    p.delivered();
    lock.lock();
  }
}

std::string RecorderHost::id_of(const RecordedEvent& e) {
  if (e.payload.is_object() && e.payload.contains("id")) return e.payload["id"].get<std::string>();
  if (e.payload.is_string()) {
    // "PTY read error ({id}): ..."
    const auto& s = e.payload.get_ref<const std::string&>();
    // For "PTY read error (a1): ..." the parentheses are at 15 and 18, so substr(16, 2) gives
    // "a1".
    auto open = s.find('(');
    auto close = s.find(')', open);
    if (open != std::string::npos && close != std::string::npos) return s.substr(open + 1, close - open - 1);
  }
  return {};
}

std::vector<RecordedEvent> RecorderHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> RecorderHost::events_for(const std::string& id) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_)
    if (id_of(e) == id) out.push_back(e);
  return out;
}

std::string RecorderHost::output_of(const std::string& id) const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& e : events_)
    if (e.name == "pty-output" && id_of(e) == id) out += e.payload["data"].get<std::string>();
  return out;
}

std::optional<nlohmann::json> RecorderHost::wait_exit(const std::string& id, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::optional<nlohmann::json> found;
  // The condition is tested before the first wait, so an exit recorded earlier is found at once.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_)
      if (e.name == "pty-exit" && id_of(e) == id) {
        found = e.payload;
        return true;
      }
    return false;
  });
  return found;
}

bool RecorderHost::wait_output(const std::string& id, const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    // The output is joined afresh on each wake-up, so text split over two events, such as "hel"
    // and "lo", is still found.
    std::string out;
    for (const auto& e : events_)
      if (e.name == "pty-output" && id_of(e) == id) out += e.payload["data"].get<std::string>();
    return out.find(text) != std::string::npos;
  });
}

std::size_t RecorderHost::count(const std::string& name, const std::string& id) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e.name == name && id_of(e) == id; }));
}

std::size_t RecorderHost::max_unacked_events() const {
  std::lock_guard lock(mutex_);
  return max_unacked_events_;
}

std::size_t RecorderHost::max_unacked_bytes() const {
  std::lock_guard lock(mutex_);
  return max_unacked_bytes_;
}

std::size_t open_fd_count() {
  std::size_t n = 0;
  // The iterator's own descriptor is listed too and adds one to each result, so comparing two
  // counts is unaffected.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace qd::test
