#pragma once
// Runs every command body that is not declared for the GTK thread: the pool's own calls and, one
// at a time per lane, the lanes' calls. It grows a thread whenever no worker is idle, because some bodies
// block for minutes (installs, downloads, assistant turns, keyring and HTTPS calls) and must not
// starve the short ones; idle workers end after a while so a burst does not leave threads behind.
// The growth stops at a cap: a page that sends a thousand blocking calls at once gets them queued
// rather than a thousand stacks. The cap sits far above the number of calls the application can
// really have blocked at one time (a few per window and per running job), so work that waits long
// still leaves workers for the rest, and no task here waits on another queued task. Work that must
// not wait behind the cap at all (a lane's next call: a settings read stuck behind a page's
// blocked calls would hold the page) checks for a worker with try_post and otherwise starts on a
// thread past the cap; its callers keep the number of those small.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace qd {

// Runs a task the way the pool runs each of its own: what it throws is reported as a panic
// ("task failed: ...") and goes no further.
void run_guarded(const std::function<void()>& task);

class TaskPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 256;

  explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30),
                    std::size_t max_threads = kDefaultMaxThreads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);

  // Starts the task at once, on an idle worker or on a new thread below the cap, and answers true.
  // Where it would have to wait in the queue, the task is left with the caller and the answer is
  // false.
  bool try_post(std::function<void()>& task);

  // Starts the task at once on a thread of its own, past the cap, that ends with the task. For a
  // caller that bounds how many of these it has running (a lane has at most two). Where no thread
  // can be started the task is queued as post queues it.
  void post_beyond_cap(std::function<void()> task);

  // Every thread the pool has, those past the cap included.
  std::size_t thread_count() const;

 private:
  void worker();
  // Under the lock: one more worker; false (and logged) when no thread can start.
  bool start_worker();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;  // workers, up to the cap
  std::size_t beyond_cap_ = 0;  // threads of post_beyond_cap
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::chrono::milliseconds idle_timeout_;
  std::size_t max_threads_;
};

}  // namespace qd
