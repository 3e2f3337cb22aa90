#include "core/task_pool.hpp"

#include <thread>

#include "core/log.hpp"

namespace qd {

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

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
  ++threads_;
  std::thread([this] { worker(); }).detach();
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
    task();
    lock.lock();
  }
  --threads_;
  done_cv_.notify_all();
}

}  // namespace qd
