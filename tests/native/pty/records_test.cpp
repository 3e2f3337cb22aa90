/*
 * Checks the JSON boundary of the terminal commands, first by calling the two record decoders
 * directly, then by sending whole commands through a Dispatcher. The decoder tests start no
 * process and compare complete error texts. The command test spawns real programs and keeps one
 * session registry for its whole run, so its steps depend on their order: a session has to end
 * before the calls that expect it to be unknown.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/task_pool.hpp"
#include "pty/pty.hpp"
#include "support/dispatch.hpp"
#include "support/recorder_host.hpp"

namespace qd {
namespace {

TEST(PtyRecords, SpawnOptionsDecode) {
  // A null cwd counts as absent, and the key the record does not know is skipped instead of
  // refused.
  auto o = decode_pty_spawn_options(json::parse(
      R"({"cwd":null,"shell":"/bin/zsh","cols":120,"rows":0,"env":{"A":"1"},"args":["-l"],"unknown":5})"));
  ASSERT_TRUE(o.has_value()) << o.error();
  EXPECT_FALSE(o->cwd.has_value());
  EXPECT_EQ(o->shell, "/bin/zsh");
  EXPECT_EQ(o->cols, 120);
  // Decoding keeps a zero as it is; the minimum terminal size is applied later, when the session
  // is spawned.
  EXPECT_EQ(o->rows, 0);
  ASSERT_EQ(o->env.size(), 1u);
  EXPECT_EQ(o->env[0], (std::pair<std::string, std::string>{"A", "1"}));
  EXPECT_EQ(o->args, std::vector<std::string>{"-l"});
  EXPECT_FALSE(o->text_byok_agent);
  EXPECT_FALSE(o->require_cwd);
  // Shell, args and env may all be left out.
  auto required = decode_pty_spawn_options(json::parse(R"({"cols":1,"rows":1,"requireCwd":true})"));
  ASSERT_TRUE(required.has_value()) << required.error();
  EXPECT_TRUE(required->require_cwd);

  // Each row breaks one rule. For u16 the range is 0 to 65535, so 70000 and -1 are invalid values,
  // while 1.5 is an invalid type. The last row fails at the root, so its text names no field.
  struct Case {
    const char* in;
    const char* error;
  } bad[] = {
      {R"({"rows":4})", "missing field `cols`"},
      {R"({"cols":70000,"rows":4})", "invalid value: integer `70000`, expected u16 at `cols`"},
      {R"({"cols":-1,"rows":4})", "invalid value: integer `-1`, expected u16 at `cols`"},
      {R"({"cols":1.5,"rows":4})", "invalid type: floating point `1.5`, expected u16 at `cols`"},
      {R"({"cols":1,"rows":4,"env":{"A":1}})", "invalid type: integer `1`, expected a string at `env`"},
      {R"({"cols":1,"rows":4,"args":"-l"})", "invalid type: string \"-l\", expected a sequence at `args`"},
      {R"({"cols":1,"rows":4,"textByokAgent":"yes"})", "invalid type: string \"yes\", expected a boolean at `textByokAgent`"},
      {R"({"cols":1,"rows":4,"requireCwd":1})", "invalid type: integer `1`, expected a boolean at `requireCwd`"},
      {R"([1])", "invalid type: sequence, expected struct PtySpawnOptions"},
  };
  for (const auto& c : bad) {
    auto r = decode_pty_spawn_options(json::parse(c.in));
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error(), c.error) << c.in;
  }
}

TEST(PtyRecords, WritePayloadDecode) {
  auto p = decode_pty_write_payload(json::parse(R"({"id":"x","data":"ls\r"})"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->id, "x");
  EXPECT_EQ(p->data, "ls\r");
  EXPECT_EQ(decode_pty_write_payload(json::parse(R"({"id":"x"})")).error(), "missing field `data`");
}

// The commands as the page calls them: names, kinds, argument order and the texts that come back.
TEST(PtyCommands, RegisteredWithTheirArguments) {
  // Declared before the dispatcher that holds a pointer to it, so it is destroyed after it.
  TaskPool pool;
  Dispatcher d(&pool);
  register_pty_commands(d, [] { return Result<std::string>("k"); });
  test::RecorderHost host;
  AppState state;
  state.sessions = std::make_shared<SessionRegistry>();
  CallContext ctx;
  ctx.app = &host;
  ctx.state = &state;
  ctx.window_label = "main";
  ctx.page_url = test::main_page_url;
  // Blocks until the reply arrives, so the calls run one after another and each sees what the
  // previous one changed.
  auto call = [&](const char* name, json args) {
    std::promise<Reply> p;
    auto f = p.get_future();
    EXPECT_TRUE(d.invoke(name, std::move(args), ctx, [&p](Reply r) { p.set_value(std::move(r)); })) << name;
    return f.get();
  };
  auto spawn = call("pty_spawn", {{"options", {{"shell", "/bin/dash"}, {"args", {"-c", "echo hi"}}, {"cols", 80}, {"rows", 24}}}});
  ASSERT_TRUE(spawn.ok) << spawn.message;
  const std::string id = json::parse(spawn.json_text).get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  // The calls below need this session to have ended already.
  ASSERT_TRUE(host.wait_exit(id).has_value());
  EXPECT_EQ(host.output_of(id), "hi\r\n");

  // The session is gone by now, yet the answer is about cols: arguments are decoded before the
  // session is looked up.
  EXPECT_EQ(call("pty_resize", {{"id", id}, {"cols", 70000}, {"rows", 4}}).message,
            "invalid args `cols` for command `pty_resize`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(call("pty_resize", {{"id", id}, {"cols", 80}, {"rows", 4}}).message, "PTY session not found: " + id);
  EXPECT_EQ(call("pty_write", {{"payload", {{"id", id}, {"data", "x"}}}}).message, "PTY session not found: " + id);
  EXPECT_EQ(call("pty_write", {{"payload", {{"id", id}}}}).message,
            "invalid args `payload` for command `pty_write`: missing field `data`");
  EXPECT_EQ(call("pty_spawn", json::object()).message,
            "invalid args `options` for command `pty_spawn`: command pty_spawn missing required key options");
  auto kill = call("pty_kill", {{"id", "nobody"}});
  EXPECT_TRUE(kill.ok);
  EXPECT_EQ(kill.json_text, "null");
  // The same ended session gets a different text here than from pty_write.
  EXPECT_EQ(call("pty_write_agent", {{"payload", {{"id", id}, {"data", "x"}}}}).message,
            "The Main Agent terminal is closed");

  // A dry run names what the kill would end and ends nothing; a plain kill then ends it.
  auto running = call("pty_spawn", {{"options", {{"shell", "/bin/sleep"}, {"args", {"30"}}, {"cols", 80}, {"rows", 24}}}});
  ASSERT_TRUE(running.ok) << running.message;
  const std::string sleeper = json::parse(running.json_text).get<std::string>();
  // The second round would answer null if the first dry run had ended the program.
  for (int round = 0; round < 2; ++round) {
    auto dry = call("pty_kill", {{"id", sleeper}, {"dryRun", true}});
    ASSERT_TRUE(dry.ok) << dry.message;
    EXPECT_EQ(dry.json_text, "\"sleep\"");
  }
  EXPECT_EQ(call("pty_kill", {{"id", sleeper}, {"dryRun", "yes"}}).message,
            "invalid args `dryRun` for command `pty_kill`: invalid type: string \"yes\", expected a boolean");
  // An unknown id is no error in a dry run either.
  EXPECT_EQ(call("pty_kill", {{"id", "nobody"}, {"dryRun", true}}).json_text, "null");
  EXPECT_TRUE(call("pty_kill", {{"id", sleeper}, {"dryRun", false}}).ok);
  // The id is forgotten as soon as the kill has answered, before the exit event is waited for.
  EXPECT_EQ(call("pty_kill", {{"id", sleeper}, {"dryRun", true}}).json_text, "null");
  ASSERT_TRUE(host.wait_exit(sleeper).has_value());
  // There is no fixture teardown here, so sessions are ended by hand while host and state still
  // exist.
  kill_all_sessions(state);
}

}  // namespace
}  // namespace qd
