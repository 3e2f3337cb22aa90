#pragma once
// One terminal session as the map holds it, and the state its two threads share.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pty/child_process.hpp"
#include "pty/pty.hpp"

namespace qd::pty_detail {

// Output handed to the page and not yet taken by it; shared with the acknowledgement callbacks,
// which may run after the session is gone.
struct OutputFlow {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t in_flight = 0;
  bool stop = false;
};

// What the exit watcher knows of the reader.
struct ReaderState {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  // steady_clock time of the last read or event sent, in its own ticks
  std::atomic<std::int64_t> last_progress{0};
  std::atomic<bool> waiting_for_page{false};
  UniqueFd stop_fd;  // an eventfd; readable tells the reader to stop
  std::shared_ptr<OutputFlow> flow = std::make_shared<OutputFlow>();
};

// pty_write on one registry: finds the session, then writes under that session's lock only.
Result<void> write_to_session(SessionRegistry& reg, std::string_view id, std::string_view data);

}  // namespace qd::pty_detail

namespace qd {

struct PtySession {
  std::string id;
  std::optional<std::uint32_t> child_pid;
  std::mutex io;               // held for a whole write or resize of this session only
  UniqueFd master;             // the writer and the side that is resized
  std::shared_ptr<pty_detail::ChildProcess> child;  // the child killer
  std::shared_ptr<pty_detail::ReaderState> reader;
};

}  // namespace qd
