#pragma once
// Terminal sessions driven the way the application drives them: command calls and output
// acknowledgements share one "main" thread, as they share the GTK thread. A body that holds that
// thread therefore also holds back the output its child is waiting on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/task_pool.hpp"
#include "pty/pty.hpp"
#include "pty/session.hpp"
#include "support/dispatch.hpp"
#include "support/recorder_host.hpp"
#include "support/temp_env.hpp"

namespace qd::test {

// One thread running posted jobs in order.
class MainLoop {
 public:
  MainLoop() : thread_([this] { run(); }) {}
  ~MainLoop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// Records events like RecorderHost, but acknowledges output on the main loop.
class LoopHost : public HeadlessHost {
 public:
  explicit LoopHost(MainLoop& loop) : loop_(loop) {}
  void emit(std::string_view event, nlohmann::json payload, std::optional<std::string> target) override {
    record.emit(event, std::move(payload), std::move(target));
  }
  void emit_with_ack(std::string_view event, nlohmann::json payload, std::optional<std::string> target,
                     std::function<void()> delivered) override {
    record.emit(event, std::move(payload), std::move(target));
    loop_.post(std::move(delivered));
  }

  RecorderHost record;

 private:
  MainLoop& loop_;
};

class PtyLoopTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  PtyLoopTest() {
    state.sessions = std::make_shared<SessionRegistry>();
    register_pty_commands(dispatcher, [this] { return key ? key() : fail("Save a text BYOK key in Settings before starting this agent"); });
    // Stand-ins for the rest of the command table: one that answers on the main thread and one
    // on the file commands' lane.
    dispatcher.add(Command("test_loop_ping", [](const Args&) -> Result<CommandValue> { return nullptr; }).on(Executor::main_thread()));
    dispatcher.add(Command("test_file_ping", [](const Args&) -> Result<CommandValue> { return nullptr; }).on(Executor::lane("io")));
    ctx.app = &host;
    ctx.state = &state;
    ctx.window_label = "main";
    ctx.page_url = test::main_page_url;
  }
  void TearDown() override {
    kill_all_sessions(state);
    std::lock_guard lock(state.sessions->threads_mutex);
    EXPECT_EQ(state.sessions->live_threads, 0u);
  }

  // Calls a command on the main loop, as the bridge does; the future holds its answer.
  std::shared_future<Reply> call(std::string name, json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    std::shared_future<Reply> answer = promise->get_future().share();
    loop.post([this, name = std::move(name), args = std::move(args), promise]() mutable {
      const bool known = dispatcher.invoke(name, std::move(args), ctx, [promise](Reply r) { promise->set_value(std::move(r)); });
      if (!known) promise->set_value(Reply::failure("Command " + name + " not found"));
    });
    return answer;
  }
  static bool ready(const std::shared_future<Reply>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // How long the main loop took to answer a call of its own.
  Clock::duration ping() {
    const auto start = Clock::now();
    call("test_loop_ping", json::object()).wait();
    return Clock::now() - start;
  }

  static json payload(const std::string& id, const std::string& data) { return {{"payload", {{"id", id}, {"data", data}}}}; }

  // An interactive bash, its prompt shown.
  std::string spawn_interactive() {
    json options = {{"shell", "/bin/bash"}, {"args", {"--norc", "--noprofile", "-i"}}, {"cols", 120}, {"rows", 40},
                    {"env", {{"PS1", "READY> "}}}};
    Reply r = call("pty_spawn", {{"options", options}}).get();
    EXPECT_TRUE(r.ok) << r.message;
    if (!r.ok) return {};
    const std::string id = json::parse(r.json_text).get<std::string>();
    EXPECT_TRUE(host.record.wait_output(id, "READY> "));
    return id;
  }

  std::optional<std::uint32_t> session_pid(const std::string& id) {
    std::lock_guard lock(state.sessions->mutex);
    auto it = state.sessions->sessions.find(id);
    if (it == state.sessions->sessions.end()) return std::nullopt;
    return it->second->child_pid;
  }

  TempEnv env;
  MainLoop loop;
  LoopHost host{loop};
  AppState state;
  TaskPool pool;
  Dispatcher dispatcher{&pool};
  CallContext ctx;
  std::function<Result<std::string>()> key;
};

}  // namespace qd::test
