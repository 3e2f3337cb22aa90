#include "core/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/task_pool.hpp"

namespace qd {
namespace {

// Commands shaped like the real ones, so decoding is checked against their argument lists.
Dispatcher make_dispatcher(TaskPool* pool, std::vector<std::string>* seen) {
  Dispatcher d(pool);
  d.add(Command("platform", [](const Args&) -> Result<json> { return "linux"; }).on(Executor::main_thread()));
  d.add(Command("pty_resize", [seen](const Args& a) -> Result<json> {
          TRY(auto id, a.text("id"));
          TRY(auto cols, a.u16("cols"));
          TRY(auto rows, a.u16("rows"));
          seen->push_back(id + ":" + std::to_string(cols) + "x" + std::to_string(rows));
          return nullptr;
        }).on(Executor::main_thread()));
  d.add(Command("list_directory", [](const Args& a) -> Result<json> {
          TRY(auto path, a.text("path"));
          TRY(auto limit, a.opt_uint("limit"));
          return json{{"path", path}, {"limit", limit ? json(*limit) : json(nullptr)}};
        }).on(Executor::main_thread()));
  d.add(Command("read_workspace_file", [](const Args& a) -> Result<json> {
          TRY(auto root, a.text("workspaceRoot"));
          TRY(auto rel, a.text("relativePath"));
          return root + "/" + rel;
        }).on(Executor::main_thread()));
  d.add(Command("media_refresh", [](const Args& a) -> Result<json> {
          TRY(auto id, a.text("id"));
          if (id == "boom") throw std::runtime_error("exploded");
          if (id == "bad") return fail("Job not found");
          return id;
        }).failing_with("Media refresh task failed; try again"));
  d.add(Command("ecosystem_wallet", [](const Args& a) -> Result<json> {
          TRY(auto label, a.window());
          return label;
        }).on(Executor::main_thread()));
  return d;
}

Reply call(const Dispatcher& d, std::string_view name, json args, bool* handled = nullptr, CallContext ctx = {}) {
  std::promise<Reply> p;
  auto f = p.get_future();
  bool h = d.invoke(name, std::move(args), std::move(ctx), [&p](Reply r) { p.set_value(std::move(r)); });
  if (handled) *handled = h;
  if (!h) return Reply::failure("<not handled>");
  EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  return f.get();
}

TEST(Dispatcher, MatchesWholeNamesOnly) {
  std::vector<std::string> seen;
  auto d = make_dispatcher(nullptr, &seen);
  for (const char* name : {"Platform", "platform ", "app", "", "platfor", "platformx", "PLATFORM",
                           "a_name_much_longer_than_any_command_name"}) {
    bool handled = true;
    call(d, name, json::object(), &handled);
    EXPECT_FALSE(handled) << name;
  }
  bool handled = false;
  auto r = call(d, "platform", json::object(), &handled);
  EXPECT_TRUE(handled);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json_text, "\"linux\"");
}

// The names are the table's, sorted, whatever order the modules registered them in; names of 8
// and of 35 bytes are the shortest and the longest there are.
TEST(Dispatcher, ListsTheNamesItHolds) {
  std::vector<std::string> seen;
  auto d = make_dispatcher(nullptr, &seen);
  const std::string longest(35, 'z');
  d.add(Command(longest, [](const Args&) -> Result<json> { return nullptr; }));
  d.add(Command("abcdefgh", [](const Args&) -> Result<json> { return nullptr; }));
  const std::vector<std::string> expected = {"abcdefgh",      "ecosystem_wallet", "list_directory", "media_refresh",
                                             "platform",      "pty_resize",       "read_workspace_file", longest};
  EXPECT_EQ(d.names(), expected);
  for (const std::string& name : expected) EXPECT_TRUE(d.knows(name)) << name;
}

// A table that cannot be built as written ends the process at start-up, saying why: a name the
// matcher would never find, or a second body under a name whose first one would go on answering.
TEST(DispatcherDeathTest, ABadOrRepeatedNameEndsTheProcessSayingWhy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* what;
    std::vector<std::string> names;
    const char* said;
  } cases[] = {
      {"shorter than any command name", {"app"}, "command table: the name \"app\" is 3 bytes long, not 8 to 35"},
      {"an empty name", {""}, "the name \"\" is 0 bytes long"},
      {"longer than any command name", {std::string(36, 'x')}, "is 36 bytes long, not 8 to 35"},
      {"a name registered twice", {"platform", "list_directory", "platform"}, "\"platform\" is registered twice"},
  };
  for (const auto& c : cases)
    EXPECT_DEATH(
        {
          Dispatcher d(nullptr);
          for (const std::string& name : c.names) d.add(Command(name, [](const Args&) -> Result<json> { return 1; }));
        },
        c.said)
        << c.what;
}

TEST(Dispatcher, ArgumentDecodingTexts) {
  std::vector<std::string> seen;
  auto d = make_dispatcher(nullptr, &seen);
  struct Case {
    const char* command;
    json args;
    bool ok;
    std::string expect;  // result JSON when ok, else the exact message or its start
  };
  const std::vector<Case> cases = {
      {"pty_resize", {{"id", "s1"}, {"cols", 70000}, {"rows", 24}}, false,
       "invalid args `cols` for command `pty_resize`: invalid value: integer `70000`, expected u16"},
      {"pty_resize", {{"id", "s1"}, {"cols", -1}, {"rows", 24}}, false,
       "invalid args `cols` for command `pty_resize`: invalid value: integer `-1`, expected u16"},
      {"pty_resize", {{"id", "s1"}, {"cols", 80.5}, {"rows", 24}}, false,
       "invalid args `cols` for command `pty_resize`: invalid type: floating point `80.5`, expected u16"},
      {"pty_resize", {{"id", "s1"}, {"cols", 80}, {"rows", 24}}, true, "null"},
      {"list_directory", {{"path", "/tmp"}}, true, R"({"limit":null,"path":"/tmp"})"},
      {"list_directory", {{"path", "/tmp"}, {"limit", nullptr}}, true, R"({"limit":null,"path":"/tmp"})"},
      {"list_directory", {{"path", "/tmp"}, {"limit", 5}}, true, R"({"limit":5,"path":"/tmp"})"},
      {"list_directory", {{"path", "/tmp"}, {"limit", "5"}}, false,
       "invalid args `limit` for command `list_directory`: invalid type: string \"5\", expected u64"},
      {"read_workspace_file", {{"workspaceRoot", "/w"}}, false,
       "invalid args `relativePath` for command `read_workspace_file`: command read_workspace_file missing "
       "required key relativePath"},
      {"read_workspace_file", json::object(), false,
       "invalid args `workspaceRoot` for command `read_workspace_file`: command read_workspace_file missing "
       "required key workspaceRoot"},
      {"read_workspace_file", {{"workspaceRoot", "/w"}, {"relativePath", nullptr}}, false,
       "invalid args `relativePath` for command `read_workspace_file`: invalid type: null, expected a string"},
      // Keys the command does not declare are never read, including the injected ones.
      {"read_workspace_file", {{"workspaceRoot", "/w"}, {"relativePath", "a"}, {"app", 1}, {"state", {}}}, true,
       "\"/w/a\""},
      {"ecosystem_wallet", json::object(), false, "current webview is not a WebviewWindow"},
  };
  for (const auto& c : cases) {
    auto r = call(d, c.command, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(c.ok ? r.json_text : r.message, c.expect) << c.command << " " << c.args.dump();
  }
  // The rejected resize never reached the body.
  EXPECT_EQ(seen, std::vector<std::string>{"s1:80x24"});
}

// Where each executor runs a body, and what a body that throws answers wherever it runs.
TEST(Dispatcher, ExecutorsRunBodiesWhereDeclaredAndAnswerAThrowTheSameWay) {
  TaskPool pool;
  Dispatcher d(&pool);
  const auto caller = std::this_thread::get_id();
  struct Case {
    const char* name;
    std::optional<Executor> runs_on;  // nothing: the default
    bool on_caller;
    const char* failure;  // the command's failure text; nullptr: none given
    const char* thrown_answer;
  };
  const std::vector<Case> cases = {
      {"default_cmd", std::nullopt, false, nullptr, "Command default_cmd failed unexpectedly"},
      {"pool_cmd", Executor::pool(), false, "Pool task failed", "Pool task failed"},
      {"lane_cmd", Executor::lane("io"), false, "Lane task failed", "Lane task failed"},
      {"shared_cmd", Executor::lane("io", LaneAccess::Shared), false, nullptr,
       "Command shared_cmd failed unexpectedly"},
      {"main_cmd", Executor::main_thread(), true, "Main task failed", "Main task failed"},
  };
  for (const auto& c : cases) {
    Command command(c.name, [caller](const Args& a) -> Result<json> {
      TRY(bool boom, a.boolean("boom"));
      if (boom) throw std::runtime_error("exploded");
      return std::this_thread::get_id() == caller;
    });
    if (c.runs_on) command = std::move(command).on(*c.runs_on);
    if (c.failure) command = std::move(command).failing_with(c.failure);
    d.add(std::move(command));
  }
  for (const auto& c : cases) {
    auto ran = call(d, c.name, {{"boom", false}});
    ASSERT_TRUE(ran.ok) << c.name << " " << ran.message;
    EXPECT_EQ(ran.json_text, c.on_caller ? "true" : "false") << c.name;
    EXPECT_EQ(call(d, c.name, {{"boom", true}}).message, c.thrown_answer) << c.name;
  }
  // A main-thread body has answered before invoke returns.
  bool answered = false;
  ASSERT_TRUE(d.invoke("main_cmd", {{"boom", false}}, {}, [&](Reply) { answered = true; }));
  EXPECT_TRUE(answered);
}

// A body that hands its work on keeps its Args after invoke has returned and the caller's
// arguments and context are gone; the answer still decodes them.
TEST(Dispatcher, ArgsKeptByAHandedOnBodyOutliveTheCall) {
  TaskPool pool;
  Dispatcher d(&pool);
  std::mutex m;
  std::vector<std::pair<Args, Responder>> held;
  d.add(Command("held_call", [&](const Args& a, Responder r) {
    std::lock_guard lock(m);
    held.emplace_back(a, std::move(r));
  }));
  std::promise<Reply> p;
  auto f = p.get_future();
  {
    CallContext ctx;
    ctx.window_label = std::string("main-window-with-a-label-long-enough-to-live-on-the-heap");
    ctx.page_url = "http://localhost/" + std::string(200, 'p');
    json args = {{"text", std::string(300, 'x')}, {"n", 7}};
    ASSERT_TRUE(d.invoke("held_call", std::move(args), std::move(ctx), [&p](Reply r) { p.set_value(std::move(r)); }));
  }
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(m);
      if (!held.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::unique_lock lock(m);
  ASSERT_EQ(held.size(), 1u);
  auto [args, answer] = std::move(held[0]);
  held.clear();
  lock.unlock();
  std::thread([args, answer] {
    auto text = args.text("text");
    auto n = args.uint("n");
    auto window = args.window();
    if (!text || !n || !window) return answer(fail("lost"));
    answer(json{{"len", text->size()}, {"n", *n}, {"window", *window}, {"url", args.context().page_url.size()}});
  }).join();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = f.get();
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.json_text,
            R"({"len":300,"n":7,"url":217,"window":"main-window-with-a-label-long-enough-to-live-on-the-heap"})");
}

TEST(Dispatcher, AsyncCommandsAnswerFromATask) {
  TaskPool pool;
  std::vector<std::string> seen;
  auto d = make_dispatcher(&pool, &seen);
  // A bad argument is still handled; the rejection arrives from the task.
  bool handled = false;
  auto r = call(d, "media_refresh", json::object(), &handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(r.message,
            "invalid args `id` for command `media_refresh`: command media_refresh missing required key id");
  EXPECT_EQ(call(d, "media_refresh", {{"id", "bad"}}).message, "Job not found");
  EXPECT_EQ(call(d, "media_refresh", {{"id", "boom"}}).message, "Media refresh task failed; try again");
  auto ok = call(d, "media_refresh", {{"id", "j1"}});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json_text, "\"j1\"");
}

TEST(Dispatcher, ResultThatIsNotValidJsonIsRejectedWithTheWritersText) {
  Dispatcher d(nullptr);
  d.add(Command("bad_utf8_cmd", [](const Args&) -> Result<json> {
          return std::string("\xff\xfe");
        }).on(Executor::main_thread()));
  auto r = call(d, "bad_utf8_cmd", json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.message.find("UTF-8"), std::string::npos) << r.message;
}

TEST(Dispatcher, BlockingCallsRunOffTheCallerInCallOrderPerLane) {
  TaskPool pool;
  Dispatcher d(&pool);
  std::mutex m;
  std::vector<int> order;
  std::promise<void> release;
  auto gate = release.get_future().share();
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> ran_on_caller{false};
  d.add(Command("slow_write", [&, gate](const Args& a) -> Result<json> {
          if (std::this_thread::get_id() == caller) ran_on_caller = true;
          TRY(auto n, a.uint("n"));
          if (n == 0) gate.wait();
          std::lock_guard lock(m);
          order.push_back(static_cast<int>(n));
          if (n == 3) throw std::runtime_error("boom");
          return n;
        }).on(Executor::lane("io")));
  d.add(Command("other_lane", [](const Args&) -> Result<json> { return "free"; }).on(Executor::lane("elsewhere")));
  std::vector<std::future<Reply>> replies;
  std::vector<std::shared_ptr<std::promise<Reply>>> promises;
  for (int i = 0; i < 5; ++i) {
    auto p = std::make_shared<std::promise<Reply>>();
    replies.push_back(p->get_future());
    // The call returns before the body runs: the first one is held at the gate.
    ASSERT_TRUE(d.invoke("slow_write", {{"n", i}}, {}, [p](Reply r) { p->set_value(std::move(r)); }));
  }
  // Another lane is not held up by the blocked one.
  EXPECT_TRUE(call(d, "other_lane", json::object()).ok);
  EXPECT_EQ(replies[1].wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  std::vector<Reply> got;
  for (auto& f : replies) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    got.push_back(f.get());
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(ran_on_caller.load());
  EXPECT_EQ(got[2].json_text, "2");
  // An escaping exception answers like a failed sync body, and the lane goes on.
  EXPECT_EQ(got[3].message, "Command slow_write failed unexpectedly");
  EXPECT_EQ(got[4].json_text, "4");
}

// With every worker of the pool held by a blocked body, a lane's calls still run and answer at
// once, each lane still one change at a time in call order, a read after the change before it;
// the pool's own calls wait their turn.
TEST(Dispatcher, LaneCallsAnswerWhileThePoolIsFullOfBlockedBodies) {
  constexpr std::size_t cap = 4;
  std::atomic<int> blocked{0};
  // What each call of the lane found when it started.
  std::mutex m;
  std::vector<std::string> changes_started;
  std::map<std::uint64_t, int> read_saw_done;
  int changes_done = 0;
  int changes_running = 0;
  int most_changes_running = 0;

  std::promise<void> release;
  const std::shared_future<void> gate = release.get_future().share();
  std::optional<TaskPool> pool(std::in_place, std::chrono::minutes(1), cap);
  Dispatcher d(&*pool);
  // On every way out the blocked bodies are let go and the pool ends, waiting for its threads,
  // before the commands and what they touch go.
  struct Drain {
    std::promise<void>& release;
    std::optional<TaskPool>& pool;
    bool opened = false;
    void open() {
      if (!std::exchange(opened, true)) release.set_value();
    }
    ~Drain() {
      open();
      pool.reset();
    }
  } drain{release, pool};

  d.add(Command("blocked_body", [&, gate](const Args&) -> Result<json> {
    ++blocked;
    gate.wait();
    return nullptr;
  }));
  auto change_body = [&](const Args& a) -> Result<json> {
    TRY(auto n, a.uint("n"));
    {
      std::lock_guard lock(m);
      changes_started.push_back(std::to_string(n));
      most_changes_running = std::max(most_changes_running, ++changes_running);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(m);
    --changes_running;
    ++changes_done;
    return n;
  };
  auto read_body = [&](const Args& a) -> Result<json> {
    TRY(auto n, a.uint("n"));
    std::lock_guard lock(m);
    read_saw_done[n] = changes_done;
    return n;
  };
  d.add(Command("settings_change", change_body).on(Executor::lane("settings")));
  d.add(Command("settings_look", read_body).on(Executor::lane("settings", LaneAccess::Shared)));

  std::vector<std::future<Reply>> pool_replies;
  const auto send = [&](std::string_view name, json args) {
    auto p = std::make_shared<std::promise<Reply>>();
    auto f = p->get_future();
    EXPECT_TRUE(d.invoke(name, std::move(args), {}, [p](Reply r) { p->set_value(std::move(r)); }));
    return f;
  };
  for (std::size_t i = 0; i < cap + 2; ++i) pool_replies.push_back(send("blocked_body", json::object()));
  for (int i = 0; i < 500 && blocked.load() < int(cap); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(blocked.load(), int(cap)) << "the pool is full";

  struct Sent {
    std::string name;
    int n;
  };
  const Sent sent[] = {{"settings_change", 0}, {"settings_change", 1}, {"settings_look", 2},
                       {"settings_look", 3},   {"settings_change", 4}, {"settings_look", 5}};
  std::vector<std::future<Reply>> lane_replies;
  for (const auto& s : sent) lane_replies.push_back(send(s.name, {{"n", s.n}}));
  for (std::size_t i = 0; i < lane_replies.size(); ++i) {
    SCOPED_TRACE(sent[i].name + " " + std::to_string(sent[i].n));
    ASSERT_EQ(lane_replies[i].wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(lane_replies[i].get().json_text, std::to_string(sent[i].n));
  }
  {
    std::lock_guard lock(m);
    EXPECT_EQ(changes_started, (std::vector<std::string>{"0", "1", "4"}));
    EXPECT_EQ(most_changes_running, 1);
    // A read starts after the changes sent before it (and beside none of them), whether or not a
    // later change has begun.
    EXPECT_GE(read_saw_done[2], 2);
    EXPECT_GE(read_saw_done[3], 2);
    EXPECT_GE(read_saw_done[5], 3);
  }
  EXPECT_EQ(blocked.load(), int(cap)) << "the pool's own calls still wait for a worker";
  EXPECT_LE(pool->thread_count(), cap + 2);

  drain.open();
  for (auto& f : pool_replies) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(f.get().ok);
  }
}

// What a call touches, named by one tag: two calls touch the same thing when their tags are equal.
class TagReach final : public CallReachHint {
 public:
  explicit TagReach(std::string tag) : tag_(std::move(tag)) {}
  bool overlaps(const CallReachHint& other) const override {
    const auto* tagged = dynamic_cast<const TagReach*>(&other);
    return !tagged || tagged->tag_ == tag_;
  }

 private:
  std::string tag_;
};

CallReachHintPtr tagged(std::optional<std::string> tag) {
  return tag ? std::make_shared<const TagReach>(*tag) : nullptr;
}

TEST(Dispatcher, ALaneReadGoesBesideQueuedChangesOnlyWhereNoneOfThemTouchesWhatItTouches) {
  struct Case {
    const char* what;
    std::vector<std::optional<std::string>> changes;  // queued in this order; the first is held running
    std::optional<std::string> read;
    bool starts_at_once;
  };
  const std::vector<Case> cases = {
      {"another thing than the running change", {"big.txt"}, "other.txt", true},
      {"another thing than every queued change", {"big.txt", "third.txt"}, "other.txt", true},
      {"the thing the running change touches", {"big.txt"}, "big.txt", false},
      {"the thing a change queued behind it touches", {"big.txt", "other.txt"}, "other.txt", false},
      {"a read that does not say what it touches", {"big.txt"}, std::nullopt, false},
      {"a change that does not say what it touches", {std::nullopt}, "other.txt", false},
      {"a queued change that does not say", {"big.txt", std::nullopt}, "other.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<void> release;
    const std::shared_future<void> gate = release.get_future().share();
    std::optional<TaskPool> pool(std::in_place, std::chrono::minutes(1), 4);
    Dispatcher d(&*pool);
    std::atomic<bool> held{false};
    d.add(Command("files_change", [&, gate](const Args& a) -> Result<json> {
            if (a.optional("hold")) {
              held = true;
              gate.wait();
            }
            return nullptr;
          }).on(Executor::lane("files")));
    d.add(Command("files_look", [](const Args&) -> Result<json> { return "seen"; })
              .on(Executor::lane("files", LaneAccess::Shared)));
    std::vector<std::future<Reply>> replies;
    const auto send = [&](std::string_view name, json args, CallReachHintPtr reach) {
      auto p = std::make_shared<std::promise<Reply>>();
      replies.push_back(p->get_future());
      EXPECT_TRUE(d.invoke(name, std::move(args), {}, [p](Reply r) { p->set_value(std::move(r)); }, std::move(reach)));
    };
    for (std::size_t i = 0; i < c.changes.size(); ++i)
      send("files_change", i == 0 ? json{{"hold", true}} : json::object(), tagged(c.changes[i]));
    for (int i = 0; i < 500 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(held.load());
    send("files_look", json::object(), tagged(c.read));
    const auto status = replies.back().wait_for(std::chrono::milliseconds(c.starts_at_once ? 2000 : 200));
    EXPECT_EQ(status == std::future_status::ready, c.starts_at_once);
    release.set_value();
    for (auto& f : replies) {
      ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
      EXPECT_TRUE(f.get().ok);
    }
    pool.reset();
  }
}

TEST(Dispatcher, DeferredCallsAnswerOnceFromWhoeverFinishes) {
  TaskPool pool;
  Dispatcher d(&pool);
  std::vector<Responder> held;
  d.add(Command("held_write", [&](const Args& a, Responder r) {
          auto n = a.uint("n");
          if (!n) return r(fail(n.error()));
          if (*n == 9) throw std::runtime_error("boom");
          held.push_back(std::move(r));
        }).on(Executor::main_thread()));
  std::optional<Reply> first;
  int answers = 0;
  ASSERT_TRUE(d.invoke("held_write", {{"n", 1}}, {}, [&](Reply r) {
    ++answers;
    first = std::move(r);
  }));
  EXPECT_FALSE(first);  // nothing answered until the holder does
  ASSERT_EQ(held.size(), 1u);
  std::thread([r = held[0]] { r(json("done")); }).join();
  held[0](fail("too late"));
  EXPECT_EQ(answers, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->json_text, "\"done\"");
  EXPECT_EQ(call(d, "held_write", json::object()).message,
            "invalid args `n` for command `held_write`: command held_write missing required key n");
  EXPECT_EQ(call(d, "held_write", {{"n", 9}}).message, "Command held_write failed unexpectedly");
}

TEST(TaskPool, GrowsWhenEveryWorkerIsBlocked) {
  TaskPool pool(std::chrono::milliseconds(200));
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 6; ++i)
    pool.post([&, gate] {
      ++started;
      gate.wait();
    });
  // Six blocked bodies need six threads; a seventh task still runs.
  std::promise<void> seventh;
  pool.post([&] { seventh.set_value(); });
  EXPECT_EQ(seventh.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.set_value();
  for (int i = 0; i < 100 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(started.load(), 6);
  EXPECT_EQ(pool.thread_count(), 0u);  // idle workers end after their timeout
}

}  // namespace
}  // namespace qd
