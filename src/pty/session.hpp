#pragma once
// One terminal session as the map holds it, and the state its threads share.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
  UniqueFd room;  // an eventfd, readable after an acknowledgement, so the reader can wait for it in poll

  // Counts one event as taken by the page.
  void taken();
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

// Input on its way to the child. A payload that finds nothing ahead of it is written by the
// caller as far as the terminal takes it, and answered there when it went in whole; the rest, and
// every payload behind it, the session's writer thread takes one at a time, front first, and
// answers.
struct WriteQueue {
  struct Payload {
    std::string data;  // what is still to be written
    PtyWriteDone done;
    std::size_t size = 0;  // the whole payload's, as the bound counts it until it is answered
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Payload> payloads;
  // Of every payload not yet answered, the one being written included.
  std::size_t bytes = 0;
  std::size_t count = 0;
  bool closed = false;
  UniqueFd wake;  // an eventfd; readable once closed, so a writer waiting for room stops
  UniqueFd fd;    // the writer's own descriptor of the controlling side

  // Writes or adds a payload, or answers it at once when the queue is closed or full.
  void push(const std::string& id, std::string data, PtyWriteDone done);
  // Refuses further payloads; the writer answers those still queued. Never waits.
  void close();
};

// pty_write on one registry.
void queue_write(SessionRegistry& reg, std::string_view id, std::string data, PtyWriteDone done);
// The same, waiting for the answer (brief delivery, on the task pool).
Result<void> write_to_session(SessionRegistry& reg, std::string_view id, std::string_view data);

}  // namespace qd::pty_detail

namespace qd {

struct PtySession {
  ~PtySession();  // closes the writer's queue, so dropping the session ends its writer

  std::string id;
  std::optional<std::uint32_t> child_pid;
  UniqueFd master;  // the side that is resized and asked for its foreground group
  std::shared_ptr<pty_detail::ChildProcess> child;  // the child killer
  std::shared_ptr<pty_detail::ReaderState> reader;
  std::shared_ptr<pty_detail::WriteQueue> writer;
  // Started as the user's shell: the shell itself in the foreground is nothing to ask about.
  bool own_shell = false;
  std::string title;  // the pane's, for naming what runs in it
  std::uint64_t started = 0;  // the order of the spawns, which is the panes' order
};

}  // namespace qd
