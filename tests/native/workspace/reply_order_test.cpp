// The workspace module's records as the page receives them: the exact reply text, keys in their
// documented order, through the real registration and a dispatcher with a task pool.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/task_pool.hpp"
#include "harness.hpp"
#include "support/dispatch.hpp"
#include "support/files.hpp"
#include "support/recorder_host.hpp"
#include "support/temp_env.hpp"
#include "workspace/commands.hpp"
#include "workspace/workspace_store.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

using test::Answer;

// Fixture that runs each command through the registered handlers on a pool, as the page would.
// Members are built in declaration order: env comes first, so the temporary environment stands
// before load_workspaces runs and goes away last, and pool comes before dispatcher, which holds a
// pointer to it.
class WorkspaceReplies : public ::testing::Test {
 protected:
  WorkspaceReplies() : dispatcher(&pool) {
    state.workspaces = std::make_shared<WorkspaceStore>();
    register_workspace_commands(dispatcher);
    load_workspaces(*state.workspaces);
  }

  // Returns the reply together with the thread that gave it, so a test can check both the text and
  // where the handler ran.
  Answer call(std::string_view name, json args) {
    CallContext ctx;
    ctx.app = &host;
    ctx.state = &state;
    ctx.window_label = "main";
    ctx.page_url = test::main_page_url;
    return test::answer_of(dispatcher, name, args, ctx);
  }

  test::TempEnv env;
  test::RecorderHost host;
  TaskPool pool;
  AppState state;
  Dispatcher dispatcher;
};

// Comparing raw text means that a moved key, an extra space or a dropped null fails the test.
TEST_F(WorkspaceReplies, WorkspaceRecordKeepsItsKeyOrder) {
  // Keys sent in reverse order, an unknown key, optional values left out.
  json arg = json::parse(R"({"updatedAt":"0","quelmaris":{"autoSave":true,"autoApprove":false,"debugMode":true},)"
                         R"("layout":{"panes":[{"sizeWeight":0.5,"isMain":true,"cwd":"","title":"Agent",)"
                         R"("role":"mainAgent","id":"p1","color":"red"}],"direction":"horizontal"},)"
                         R"("rootPath":"/srv/site","name":"Site","id":"w1"})");
  // The argument has no preset, startupCommand or cliPath, and its cwd is empty. The answer must
  // fill these in: preset becomes "agentDev", the other two become null and cwd takes the
  // rootPath. The unknown "color" must not come back.
  Answer saved = call("workspace_save", {{"workspace", arg}});
  ASSERT_TRUE(saved.reply.ok) << saved.reply.message;
  // Read back from the reply, so any string is accepted here and only its place as the last key is
  // checked.
  const std::string updated = json::parse(saved.reply.json_text).at("updatedAt").get<std::string>();
  const std::string record =
      R"({"id":"w1","name":"Site","rootPath":"/srv/site","preset":"agentDev",)"
      R"("layout":{"direction":"horizontal","panes":[{"id":"p1","role":"mainAgent","title":"Agent",)"
      R"("cwd":"/srv/site","startupCommand":null,"isMain":true,"sizeWeight":0.5}]},)"
      R"("quelmaris":{"debugMode":true,"autoApprove":false,"autoSave":true,"cliPath":null},)"
      R"("updatedAt":")" + updated + "\"}";
  EXPECT_EQ(saved.reply.json_text, record);
  // Exactly one record is expected, so the store has to be empty before the save, and the list
  // must repeat the saved record byte for byte.
  EXPECT_EQ(call("workspace_list", json::object()).reply.json_text, "[" + record + "]");
}

TEST_F(WorkspaceReplies, FileRecordsKeepTheirKeyOrder) {
  const fs::path root = env.root() / "project";
  // The only entry at the time of the listing; a.txt is written later, so it cannot show up there.
  fs::create_directories(root / "b");
  Answer listed = call("list_directory", {{"path", root.string()}});
  ASSERT_TRUE(listed.reply.ok) << listed.reply.message;
  // The path is pasted into the JSON unescaped, so this holds only while the temporary path has no
  // quotes or backslashes.
  EXPECT_EQ(listed.reply.json_text, R"([{"name":"b","path":")" + (root / "b").string() + R"(","isDir":true}])");

  Answer written = call("write_workspace_file",
                        {{"payload", {{"workspaceRoot", root.string()}, {"relativePath", "a.txt"}, {"content", "x"}}}});
  ASSERT_TRUE(written.reply.ok) << written.reply.message;
  EXPECT_EQ(written.reply.json_text,
            R"({"path":")" + (root / "a.txt").string() + R"(","written":true,"merged":false,"skipped":false})");
}

// Saves and deletes write the file; the list answers after every change called before it.
TEST_F(WorkspaceReplies, ChangesAnswerFromOffTheCallingThreadInCallOrder) {
  const auto caller = std::this_thread::get_id();
  Answer saved = call("workspace_save", {{"workspace", test::workspace_json("a", "A")}});
  ASSERT_TRUE(saved.reply.ok) << saved.reply.message;
  EXPECT_NE(saved.thread, caller);
  // Removing "a" again leaves the store empty, which the counts further down start from.
  Answer deleted = call("workspace_delete", {{"id", "a"}});
  ASSERT_TRUE(deleted.reply.ok) << deleted.reply.message;
  EXPECT_NE(deleted.thread, caller);

  CallContext ctx;
  ctx.app = &host;
  ctx.state = &state;
  ctx.window_label = "main";
  ctx.page_url = test::main_page_url;
  std::vector<std::future<Reply>> lists;
  // Each round posts a save and then a list without waiting for either, so up to 20 calls can be
  // queued together. The ids "0" to "9" differ, so each save adds a record although the names are
  // the same.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(dispatcher.invoke("workspace_save", {{"workspace", test::workspace_json(std::to_string(i), "W")}},
                                  ctx, [](Reply) {}));
    // Shared with the callback, because the answer may come after this round of the loop has
    // ended.
    auto p = std::make_shared<std::promise<Reply>>();
    lists.push_back(p->get_future());
    ASSERT_TRUE(dispatcher.invoke("workspace_list", json::object(), ctx, [p](Reply r) { p->set_value(std::move(r)); }));
  }
  // List i must see exactly i + 1 workspaces: the list with index 3 sees 4. A smaller number means
  // it overtook its own save, a larger one that it ran after a later save.
  for (std::size_t i = 0; i < lists.size(); ++i)
    EXPECT_EQ(json::parse(lists[i].get().json_text).size(), i + 1) << "list after save " << i;
}

// The page sends a change and, without waiting for its answer, a read of the same file: the read
// answers what the change left, every time. Each case runs 100 times.
TEST_F(WorkspaceReplies, AReadSentRightAfterAChangeSeesTheChange) {
  const fs::path root = env.root() / "project";
  fs::create_directories(root);
  CallContext ctx;
  ctx.app = &host;
  ctx.state = &state;
  ctx.window_label = "main";
  ctx.page_url = test::main_page_url;
  // Posts a command and returns at once with a future for its answer. The check is EXPECT_TRUE
  // because an ASSERT would return void from a lambda that returns a value.
  auto send = [&](std::string_view name, json args) {
    auto p = std::make_shared<std::promise<Reply>>();
    auto answer = p->get_future();
    EXPECT_TRUE(dispatcher.invoke(name, std::move(args), ctx, [p](Reply r) { p->set_value(std::move(r)); }));
    return answer;
  };
  const json file = {{"workspaceRoot", root.string()}, {"relativePath", "big.txt"}};
  // The probe names the file by absolute path while the write and delete use root and relative
  // path, so the ordering has to hold across both ways of naming it.
  const std::string abs = (root / "big.txt").string();

  struct Case {
    const char* name;
    // Sent and awaited first, so the file is there in its old state.
    std::function<json(int)> before;
    // Gives the command name and its arguments for run i; the read that follows is the same in
    // every run.
    std::function<std::pair<std::string, json>(int)> change;
    std::pair<std::string, json> read;
    std::function<std::string(int)> expected;
  };
  // A large write takes long enough on the disk that a read on a lane of its own answers first.
  auto content = [](int i) { return std::string(4u << 20, char('a' + i % 26)); };
  const Case cases[] = {
      {"a read after a large write",
       [&](int i) {
         json p = file;
         p["content"] = "old " + std::to_string(i);
         return p;
       },
       [&](int i) {
         json p = file;
         // 4 MiB of one letter chosen by i % 26, so run 27 writes only 'b'. The old text is "old
         // 27", so a stale read cannot match.
         p["content"] = content(i);
         return std::pair<std::string, json>("write_workspace_file", {{"payload", p}});
       },
       {"read_workspace_file", file},
       [&](int i) { return json(content(i)).dump(); }},
      {"a probe after a delete",
       [&](int i) {
         json p = file;
         p["content"] = "doomed " + std::to_string(i);
         return p;
       },
       [&](int) { return std::pair<std::string, json>("delete_workspace_file", file); },
       {"path_exists", {{"path", abs}}},
       [](int) { return std::string("false"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int wrong = 0;
    for (int i = 0; i < 100; ++i) {
      // Waiting here fixes the starting state; otherwise a read could be judged against leftovers
      // of the previous run.
      Reply set = send("write_workspace_file", {{"payload", c.before(i)}}).get();
      ASSERT_TRUE(set.ok) << set.message;
      auto [change_name, change_args] = c.change(i);
      // The order of these two sends is what is tested: the change goes first and its answer is
      // not awaited before the read is posted.
      auto changed = send(change_name, change_args);
      auto read = send(c.read.first, c.read.second);
      Reply read_reply = read.get();
      Reply change_reply = changed.get();
      ASSERT_TRUE(change_reply.ok) << change_reply.message;
      ASSERT_TRUE(read_reply.ok) << read_reply.message;
      // Counted instead of asserted, so a failure shows how often the read came too early and not
      // just that it did once.
      if (read_reply.json_text != c.expected(i)) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "of 100 reads, " << wrong << " answered the state before the change";
  }
}

}  // namespace
}  // namespace qd
