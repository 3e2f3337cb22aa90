#include "core/task_pool.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "core/panic.hpp"

namespace qd {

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

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout, std::size_t max_threads)
    : idle_timeout_(idle_timeout), max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  queue_.clear();
  cv_.notify_all();
  // Workers touch the pool after their task, so it cannot go before them. The application keeps
  // its pool for the life of the process; tests destroy theirs once their tasks are done.
  done_cv_.wait(lock, [&] { return threads_ == 0 && beyond_cap_ == 0; });
}

bool TaskPool::start_worker() {
  ++threads_;
  try {
    std::thread([this] { worker(); }).detach();
    return true;
  } catch (const std::system_error& e) {
    // No thread now (the process is at its thread or memory limit).
    --threads_;
    log_line(std::string("task pool could not start a thread: ") + e.what());
    return false;
  }
}

void TaskPool::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ > queue_.size() - 1) {
    cv_.notify_one();
    return;
  }
  // At the cap the task waits in the queue; the next worker to finish its task takes it. So does
  // a task whose thread could not start: a worker that finishes takes it, or the thread the next
  // post starts.
  if (threads_ >= max_threads_) return;
  start_worker();
}

bool TaskPool::try_post(std::function<void()>& task) {
  std::lock_guard lock(mutex_);
  if (idle_ > queue_.size()) {
    queue_.push_back(std::move(task));
    cv_.notify_one();
    return true;
  }
  if (threads_ >= max_threads_) return false;
  // No worker is idle, so none takes the task before the new one starts, and it can be taken back.
  queue_.push_back(std::move(task));
  if (start_worker()) return true;
  task = std::move(queue_.back());
  queue_.pop_back();
  return false;
}

void TaskPool::post_beyond_cap(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // Held apart from the thread's own copy, so that a thread that cannot start leaves it here.
  auto held = std::make_shared<std::function<void()>>(std::move(task));
  ++beyond_cap_;
  try {
    std::thread([this, held] {
      run_guarded(*held);
      *held = nullptr;  // what the task holds goes before the pool may end
      std::lock_guard done(mutex_);
      --beyond_cap_;
      done_cv_.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    --beyond_cap_;
    log_line(std::string("task pool could not start a thread: ") + e.what());
    queue_.push_back(std::move(*held));
    if (idle_ > queue_.size() - 1) cv_.notify_one();
  }
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_ + beyond_cap_;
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
