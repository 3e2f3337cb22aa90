#include "core/task_pool.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

std::string read_log() {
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
      const std::size_t before = count_of(read_log(), "] PANIC: panicked at ");
      pool.post(c.task);
      ASSERT_TRUE(wait_for([&] { return count_of(read_log(), "] PANIC: panicked at ") == before + 1; }))
          << read_log();
      EXPECT_NE(read_log().find(c.logged), std::string::npos) << read_log();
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
    EXPECT_NE(read_log().find("task pool could not start a thread: "), std::string::npos) << read_log();
  });
}

}  // namespace
}  // namespace qd
