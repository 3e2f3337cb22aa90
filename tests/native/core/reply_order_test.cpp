// The core's command results as the page receives them: the exact reply text, keys in their
// documented order, through the real registration and a dispatcher with a task pool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "core/app_state.hpp"
#include "core/core_commands.hpp"
#include "core/dispatcher.hpp"
#include "core/settings.hpp"
#include "core/task_pool.hpp"
#include "core/text_provider_key.hpp"
#include "core/vault.hpp"
#include "support/dispatch.hpp"
#include "support/temp_env.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

using test::Answer;

// The members are built anew for each test, so settings saved in one test are not in the state of
// the next. Every call goes through the registered commands and the dispatcher rather than
// straight to a handler, so what is compared is the finished reply text.
class CoreReplies : public ::testing::Test {
 protected:
  // The slot is in place before any command can be called, because the settings commands find it
  // through the state in the call context.
  CoreReplies() : dispatcher(&pool) {
    state.settings = std::make_shared<SettingsSlot>();
    register_core_commands(dispatcher, {[](AppState&) { return std::size_t{3}; }});
  }

  Answer call(std::string_view name, json args) {
    CallContext ctx;
    ctx.state = &state;
    ctx.window_label = "main";
    ctx.page_url = "drelvaunt://localhost/index.html";
    return test::answer_of(dispatcher, name, args, ctx);
  }

  // Declaration order matters: the dispatcher is given the address of the pool, so the pool has to
  // be built before it and destroyed after it.
  test::TempEnv env;
  TaskPool pool;
  AppState state;
  Dispatcher dispatcher;
};

TEST_F(CoreReplies, SettingsRecordKeepsItsKeyOrder) {
  // Compared as text, not as parsed JSON: parsing would hide a changed key order, which is what
  // this test is about.
  const std::string defaults =
      R"({"theme":"quelmaris-dark","v4RuntimePath":null,"v4GatewayUrl":null,"v4PythonPath":null,)"
      R"("defaultShell":null,"quelmarisCliPath":null,"showReportPanel":true,"lastWorkspaceId":null,)"
      R"("skyrelUrl":"https://skyrel.quelmaris.example",)"
      R"("templateUrl":"https://tarsk.quelmaris.example/api/template-service",)"
      R"("comfortPromptEnabled":true,"orvikAutoRoute":true,"toolsTab":"report"})";
  Answer got = call("settings_get", json::object());
  ASSERT_TRUE(got.reply.ok) << got.reply.message;
  EXPECT_EQ(got.reply.json_text, defaults);

  // Sent in another order, answered in the documented one.
  json arg = json::parse(R"({"toolsTab":"files","showReportPanel":false,"theme":"t","lastWorkspaceId":"w1",)"
                         R"("v4RuntimePath":""})");
  // Keys left out of the argument come back with the values they had, such as a null v4GatewayUrl.
  // The empty v4RuntimePath stays an empty string and does not turn into null.
  const std::string saved =
      R"({"theme":"t","v4RuntimePath":"","v4GatewayUrl":null,"v4PythonPath":null,)"
      R"("defaultShell":null,"quelmarisCliPath":null,"showReportPanel":false,"lastWorkspaceId":"w1",)"
      R"("skyrelUrl":"https://skyrel.quelmaris.example",)"
      R"("templateUrl":"https://tarsk.quelmaris.example/api/template-service",)"
      R"("comfortPromptEnabled":true,"orvikAutoRoute":true,"toolsTab":"files"})";
  Answer put = call("settings_save", {{"settings", arg}});
  ASSERT_TRUE(put.reply.ok) << put.reply.message;
  EXPECT_EQ(put.reply.json_text, saved);
  // Reading again shows that the reply to the save was the stored record and not just an echo of
  // the argument.
  EXPECT_EQ(call("settings_get", json::object()).reply.json_text, saved);
}

// A save writes the file; a read called right after it answers after it, so it sees the save.
TEST_F(CoreReplies, DiskWritesAnswerFromOffTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  json arg = json::parse(R"({"theme":"after","showReportPanel":true})");
  for (const char* name : {"settings_save", "export_diagnostics"}) {
    Answer a = call(name, std::string(name) == "settings_save" ? json{{"settings", arg}} : json::object());
    EXPECT_TRUE(a.reply.ok) << name << ": " << a.reply.message;
    EXPECT_NE(a.thread, caller) << name << " ran on the calling thread";
  }

  // Twenty calls go in without waiting for an answer: even numbers save the theme "t" plus their
  // number, odd numbers read.
  std::vector<std::future<Answer>> answers;
  CallContext ctx;
  ctx.state = &state;
  ctx.window_label = "main";
  ctx.page_url = "drelvaunt://localhost/index.html";
  for (int i = 0; i < 20; ++i) {
    // Shared with the callback, which may run on another thread after this pass of the loop has
    // ended.
    auto p = std::make_shared<std::promise<Answer>>();
    answers.push_back(p->get_future());
    json args = i % 2 == 0 ? json{{"settings", json{{"theme", "t" + std::to_string(i)}, {"showReportPanel", true}}}}
                           : json::object();
    ASSERT_TRUE(dispatcher.invoke(i % 2 == 0 ? "settings_save" : "settings_get", args, ctx,
                                  [p](Reply r) { p->set_value({std::move(r), std::this_thread::get_id()}); }));
  }
  for (int i = 1; i < 20; i += 2) {
    Reply r = answers[static_cast<std::size_t>(i)].get().reply;
    ASSERT_TRUE(r.ok) << r.message;
    // Read 7 has to see "t6": "t4" would mean that it overtook the save before it, "t8" that a
    // later save overtook it.
    EXPECT_EQ(json::parse(r.json_text)["theme"], "t" + std::to_string(i - 1)) << "read " << i;
  }
}

// The status reads the vault: it runs in the private session only.
TEST_F(CoreReplies, TextProviderStatusKeepsItsKeyOrder) {
  const char* in_session = std::getenv("QD_IN_SESSION");
  // The null check comes first, since building a std::string from a null pointer is undefined.
  if (!in_session || std::string(in_session) != "1") GTEST_SKIP() << "run under tests/support/with-session";
  // Start with no stored key, so that hasApiKey does not depend on what an earlier run left in the
  // vault.
  ASSERT_TRUE(vault_write_secret(byok_text_account, std::nullopt));
  const std::string path = (env.home() / ".config/quelmaris/config.yaml").string();

  Answer got = call("get_byok_status", json::object());
  ASSERT_TRUE(got.reply.ok) << got.reply.message;
  // The path is pasted in unescaped, so this holds only while the temporary path has no character
  // that JSON must escape.
  EXPECT_EQ(got.reply.json_text, R"({"hasApiKey":false,"baseUrl":"","model":"","configPath":")" + path + "\"}");

  Answer set = call("set_byok_config", {{"baseUrl", "https://p.example/v1"}, {"model", "m"}, {"clearApiKey", false}});
  ASSERT_TRUE(set.reply.ok) << set.reply.message;
  EXPECT_EQ(set.reply.json_text,
            R"({"hasApiKey":false,"baseUrl":"https://p.example/v1","model":"m","configPath":")" + path + "\"}");
}

}  // namespace
}  // namespace qd
