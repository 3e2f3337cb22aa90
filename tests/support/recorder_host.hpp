#pragma once
// An AppHost that records events as a page would receive them, and acknowledges acked events
// itself from a thread of its own after a delay, the way the page takes output at its own pace.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/headless_host.hpp"

namespace qd::test {

struct RecordedEvent {
  std::string name;
  nlohmann::json payload;
  std::optional<std::string> target;
};

class RecorderHost : public HeadlessHost {
 public:
  explicit RecorderHost(std::chrono::microseconds ack_delay = std::chrono::microseconds(0));
  ~RecorderHost() override;

  void emit(std::string_view event, nlohmann::json payload, std::optional<std::string> target) override;
  void emit_with_ack(std::string_view event, nlohmann::json payload, std::optional<std::string> target,
                     std::function<void()> delivered) override;

  void set_ack_delay(std::chrono::microseconds d);

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_for(const std::string& id) const;
  // All "pty-output" data of one session, joined in order.
  std::string output_of(const std::string& id) const;
  // Waits for the "pty-exit" of id; its payload, or nothing on timeout.
  std::optional<nlohmann::json> wait_exit(const std::string& id,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until the joined output of id contains text.
  bool wait_output(const std::string& id, const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::size_t count(const std::string& name, const std::string& id) const;

  // The most output (events and bytes) that was ever handed over and not yet acknowledged.
  std::size_t max_unacked_events() const;
  std::size_t max_unacked_bytes() const;

 private:
  void acker();
  static std::string id_of(const RecordedEvent& e);

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  struct Pending {
    std::function<void()> delivered;
    std::size_t bytes;
  };
  std::deque<Pending> pending_;
  std::size_t unacked_bytes_ = 0;
  std::size_t max_unacked_events_ = 0;
  std::size_t max_unacked_bytes_ = 0;
  std::chrono::microseconds ack_delay_;
  bool stopping_ = false;
  std::thread acker_;
};

// The number of open descriptors and of threads of this process.
std::size_t open_fd_count();
std::size_t thread_count();

}  // namespace qd::test
