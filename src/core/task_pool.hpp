#pragma once
// Runs async command bodies. It grows a thread whenever no worker is idle, because some bodies
// block for minutes (installs, downloads, assistant turns, keyring and HTTPS calls) and must not
// starve the short ones; idle workers end after a while so a burst does not leave threads behind.
// The growth stops at a cap: a page that sends a thousand blocking calls at once gets them queued
// rather than a thousand stacks. The cap sits far above the number of calls the application can
// really have blocked at one time (a few per window and per running job), so work that waits long
// still leaves workers for the rest, and no task here waits on another queued task.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace qd {

class TaskPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 256;

  explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30),
                    std::size_t max_threads = kDefaultMaxThreads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);

  std::size_t thread_count() const;

 private:
  void worker();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::chrono::milliseconds idle_timeout_;
  std::size_t max_threads_;
};

}  // namespace qd
