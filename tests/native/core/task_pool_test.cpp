#include "core/task_pool.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/runtime_area.hpp"
#include "support/files.hpp"
#include "support/fresh_process.hpp"
#include "support/temp_env.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;

std::string read_pool_log() {
  auto root = runtime_root();
  if (!root) return {};
  return test::read_file(*root / "logs" / "drelvaunt.log");
}

template <class Done>
bool wait_for(Done done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A task that throws ends that task only: it is logged as a PANIC entry and its worker takes the
// next task. In a process of its own, since without the guard the exception ends the process.
TEST(TaskPool, AThrowingTaskIsLoggedAndItsWorkerGoesOn) {
  test::in_fresh_process([] {
    test::TempEnv env;
    TaskPool pool(std::chrono::minutes(1));
    struct Case {
      const char* name;
      std::function<void()> task;
      const char* logged;
    };
    const Case cases[] = {
        {"a standard exception", [] { throw std::runtime_error("the body blew up"); },
         ":\ntask failed: the body blew up"},
        {"anything else thrown", [] { throw 42; }, ":\ntask failed: unknown exception"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::size_t before = count_of(read_pool_log(), "] PANIC: panicked at ");
      pool.post(c.task);
      ASSERT_TRUE(wait_for([&] { return count_of(read_pool_log(), "] PANIC: panicked at ") == before + 1; }))
          << read_pool_log();
      EXPECT_NE(read_pool_log().find(c.logged), std::string::npos) << read_pool_log();
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(pool.thread_count(), 1u) << "the worker is still there";
      std::atomic<bool> ran{false};
      pool.post([&] { ran = true; });
      EXPECT_TRUE(wait_for([&] { return ran.load(); }));
      EXPECT_EQ(pool.thread_count(), 1u) << "the idle worker took the next task";
    }
  });
}

std::size_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::size_t value = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> value;
      return value * 1024;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

// With no room for a thread's stack, a post keeps its task for a later worker and counts no
// thread that does not exist; the next post that can start one runs both.
TEST(TaskPool, AThreadThatCannotStartLeavesTheTaskQueued) {
  test::in_fresh_process([] {
    test::TempEnv env;
    TaskPool pool(std::chrono::minutes(1));
    std::atomic<int> ran{0};
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &old), 0);
    const std::size_t used = address_space_bytes();
    ASSERT_GT(used, 0u);
    // A thread's stack is mapped whole (8 MiB by default); a mebibyte of room cannot hold one.
    rlimit tight{static_cast<rlim_t>(used + (1u << 20)), old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    pool.post([&] { ++ran; });
    const std::size_t threads = pool.thread_count();
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &old), 0);
    EXPECT_EQ(threads, 0u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ran.load(), 0) << "no thread ran it";

    pool.post([&] { ++ran; });
    EXPECT_TRUE(wait_for([&] { return ran.load() == 2; })) << "ran " << ran.load();
    EXPECT_EQ(pool.thread_count(), 1u);
    EXPECT_NE(read_pool_log().find("task pool could not start a thread: "), std::string::npos) << read_pool_log();
  });
}

// Threads the process has now, as the kernel counts them.
std::size_t process_threads() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::size_t value = 0;
  while (status >> key) {
    if (key == "Threads:") {
      status >> value;
      return value;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

// Tasks that block until the test lets them go, and count how many started and finished.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};

  std::function<void()> blocker() {
    return [this] {
      ++started;
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return open; });
      ++finished;
    };
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

// A thousand calls that all block at once: none fails, the pool stops growing at its cap and the
// rest wait their turn, and every one runs once the blocked ones return.
TEST(TaskPool, AThousandBlockedCallsAreQueuedBeyondTheCap) {
  test::in_fresh_process([] {
    test::TempEnv env;
    Gate gate;
    {
      TaskPool pool(std::chrono::minutes(1));
      const std::size_t before = process_threads();
      for (int i = 0; i < 1000; ++i) pool.post(gate.blocker());
      // Expectations only until the gate opens: the pool cannot end while its tasks are blocked.
      EXPECT_TRUE(wait_for([&] { return gate.started.load() >= int(TaskPool::kDefaultMaxThreads); }))
          << "started " << gate.started.load();
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(gate.started.load(), int(TaskPool::kDefaultMaxThreads)) << "the rest stay queued";
      EXPECT_EQ(pool.thread_count(), TaskPool::kDefaultMaxThreads);
      EXPECT_LE(process_threads(), before + TaskPool::kDefaultMaxThreads);
      gate.release();
      EXPECT_TRUE(wait_for([&] { return gate.finished.load() == 1000; })) << "finished " << gate.finished.load();
      EXPECT_LE(pool.thread_count(), TaskPool::kDefaultMaxThreads);
    }
    EXPECT_EQ(read_pool_log().find("task pool could not start a thread"), std::string::npos) << read_pool_log();
  });
}

// Below the cap a task that waits long does not hold up a short one posted after it; at the cap
// the short one is queued, and runs as soon as a worker comes free.
TEST(TaskPool, QueuedWorkRunsWhenAWorkerComesFree) {
  struct Case {
    const char* name;
    std::size_t cap;
    int blockers;
    bool runs_while_blocked;
  };
  const Case cases[] = {
      {"room for one more", 3, 2, true},
      {"at the cap", 2, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    std::atomic<bool> ran{false};
    TaskPool pool(std::chrono::minutes(1), c.cap);
    for (int i = 0; i < c.blockers; ++i) pool.post(gate.blocker());
    EXPECT_TRUE(wait_for([&] { return gate.started.load() == c.blockers; }));
    pool.post([&] { ran = true; });
    if (c.runs_while_blocked) {
      EXPECT_TRUE(wait_for([&] { return ran.load(); }));
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(ran.load());
    }
    EXPECT_LE(pool.thread_count(), c.cap);
    gate.release();
    EXPECT_TRUE(wait_for([&] { return ran.load() && gate.finished.load() == c.blockers; }));
  }
}

// Work that must not wait behind the cap: try_post starts a task only where it need not queue (an
// idle worker, room below the cap) and otherwise hands it back unrun; post_beyond_cap starts one
// at once even at the cap, on a thread that ends with it.
TEST(TaskPool, WorkThatMustNotWaitStartsAtOnceOrIsHandedBack) {
  constexpr std::size_t cap = 2;
  struct Case {
    const char* name;
    bool idle_worker;
    int blockers;
    bool starts;
  };
  const Case cases[] = {
      {"an idle worker", true, 0, true},
      {"room below the cap", false, 1, true},
      {"at the cap", false, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    TaskPool pool(std::chrono::minutes(1), cap);
    std::atomic<bool> warmed{false};
    if (c.idle_worker) pool.post([&] { warmed = true; });
    EXPECT_TRUE(wait_for([&] { return warmed.load() == c.idle_worker; }));
    for (int i = 0; i < c.blockers; ++i) pool.post(gate.blocker());
    EXPECT_TRUE(wait_for([&] { return gate.started.load() == c.blockers; }));
    const std::size_t workers = pool.thread_count();

    std::atomic<bool> ran{false};
    std::function<void()> task = [&] { ran = true; };
    EXPECT_EQ(pool.try_post(task), c.starts);
    if (c.starts) {
      EXPECT_TRUE(wait_for([&] { return ran.load(); }));
      EXPECT_EQ(pool.thread_count(), c.idle_worker ? workers : workers + 1);
    } else {
      EXPECT_TRUE(task) << "handed back";
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(ran.load()) << "not queued either";
      EXPECT_EQ(pool.thread_count(), cap);
    }

    std::atomic<bool> past{false};
    pool.post_beyond_cap([&] { past = true; });
    EXPECT_TRUE(wait_for([&] { return past.load(); })) << "runs while the workers are blocked";
    EXPECT_LE(pool.thread_count(), cap + 1);
    EXPECT_TRUE(wait_for([&] { return pool.thread_count() <= cap; })) << "its thread ends with it";
    gate.release();
    EXPECT_TRUE(wait_for([&] { return gate.finished.load() == c.blockers; }));
  }
}

}  // namespace
}  // namespace qd
