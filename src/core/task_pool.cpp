#include "core/task_pool.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "core/panic.hpp"

namespace qd {

namespace {

// A task that throws has failed, not the process: command bodies answer their own failures, but
// whatever slips past them (a library that throws where it was not expected to) must end only
// that task. It is reported as an unrecoverable error would be, and the worker goes on.
void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    report_panic(std::string("task failed: ") + e.what());
  } catch (...) {
    report_panic("task failed: unknown exception");
  }
}

}  // namespace

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout, std::size_t max_threads)
    : idle_timeout_(idle_timeout), max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  queue_.clear();
  cv_.notify_all();
  // Workers touch the pool after their task, so it cannot go before them. The application keeps
  // its pool for the life of the process; tests destroy theirs once their tasks are done.
  done_cv_.wait(lock, [&] { return threads_ == 0; });
}

void TaskPool::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ > queue_.size() - 1) {
    cv_.notify_one();
    return;
  }
  // At the cap the task waits in the queue; the next worker to finish its task takes it.
  if (threads_ >= max_threads_) return;
  ++threads_;
  try {
    std::thread([this] { worker(); }).detach();
  } catch (const std::system_error& e) {
    // No thread now (the process is at its thread or memory limit). The task stays queued: a
    // worker that finishes its task takes it, or the thread the next post starts.
    --threads_;
    log_line(std::string("task pool could not start a thread: ") + e.what());
  }
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void TaskPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool got = cv_.wait_for(lock, idle_timeout_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_ || !got) break;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_guarded(task);
    task = nullptr;  // what the task holds goes before the lock is taken again
    lock.lock();
  }
  --threads_;
  done_cv_.notify_all();
}

}  // namespace qd
