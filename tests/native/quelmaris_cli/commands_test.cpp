/*
 * Drives the CLI commands through a real dispatcher, by name and JSON arguments, and checks the
 * reply text together with what the fake programs recorded. The fixture registers the commands
 * once per test with services that read its own fields, so a test shapes the outcome by changing
 * PATH, the package folder or the packed agent before a call. The fakes must be on PATH before the
 * first command that detects an agent, because detection results go into the shared cache. One
 * test covers callers that must be refused; the others call as the main window.
 */
#include "quelmaris_cli/commands.hpp"

#include <future>

#include <gtest/gtest.h>

#include "bundled_cli_config.hpp"
#include "cli_fixture.hpp"
#include "core/dispatcher.hpp"
#include "core/task_pool.hpp"
#include "support/dispatch.hpp"
#include "support/files.hpp"

namespace qd::cli::test {
namespace {

class CliCommands : public CliTest {
 protected:
  // The body runs after the members below are built, so dispatcher_ is ready here. cache_ belongs
  // to the base class and therefore outlives the dispatcher whose commands point to it.
  CliCommands() {
    CliServices services;
    services.cache = &cache_;
    // This and the next service read the fixture's fields when a command runs, not at
    // registration, so a test can still reset packed_ or redirect package_dir_ afterwards.
    services.packed_agent = [this] { return packed_; };
    // With no resource or executable folder given, the lookup is left with the one folder a test
    // controls.
    services.package_locations = [this] { return BundledPackageLocations{std::nullopt, std::nullopt, package_dir_}; };
    services.npm_seconds = 20;
    register_cli_commands(dispatcher_, services);
  }

  // The default label and page form the pair the commands accept; a test of refusals overrides
  // both.
  Reply call(std::string_view name, const json& args, const std::string& label = "main",
             const std::string& url = "drelvaunt://localhost/index.html") {
    CallContext ctx;
    ctx.window_label = label;
    ctx.page_url = url;
    return qd::test::call_and_wait(dispatcher_, name, args, ctx);
  }

  fs::path package_dir_ = fs::path(build::bundled_cli_dev_dir);
  std::optional<PackedAgent> packed_ = build_packed_agent();
  TaskPool pool_;
  // Declared after pool_, whose address it takes, so it is built after the pool and destroyed
  // before it.
  Dispatcher dispatcher_{&pool_};
};

TEST_F(CliCommands, EveryCommandRefusesOtherWindowsBeforeAnythingRuns) {
  auto agent = FakeProgram::agent(dir("bin"), "1.13.45");
  FakeProgram npm(dir("npm"), "npm");
  set_path({agent.folder(), npm.folder()});
  const fs::path session = env_.home() / ".quelmaris/config.json";
  qd::test::put_file(session, R"({"authToken":"tok"})");
  // Complete arguments, as in the table below, so that a refusal comes from the caller and not
  // from a missing field.
  const json push = {{"cliPath", agent.path().string()}, {"action", "push"}, {"rootPath", env_.root().string()},
                     {"repositoryName", nullptr}, {"visibility", nullptr}};
  const std::pair<const char*, json> calls[] = {
      {"detect_quelmaris_cli", {{"refresh", true}}},
      {"get_bundled_cli_status", json::object()},
      {"install_bundled_cli", json::object()},
      {"run_fenmoor_repo_command", push},
      {"quelmaris_login", {{"cliPath", agent.path().string()}, {"email", "a@b"}, {"password", "pw"}}},
      {"launch_quelmaris_login", {{"cliPath", agent.path().string()}}},
      {"quelmaris_logout", {{"cliPath", agent.path().string()}}},
      {"run_quelmaris_update", {{"cliPath", agent.path().string()}}},
      {"quelmaris_auth_status", {{"verify", false}, {"cliPath", agent.path().string()}}},
      {"quelmaris_auth_token", json::object()},
      {"quelmaris_http_proxy", {{"method", "GET"}, {"url", "http://127.0.0.1:1/"}, {"token", nullptr}, {"body", nullptr}}},
  };
  // The label and the page are both checked: the first caller has neither right, the second has
  // the right label on a remote page, and the third has the application's page under another
  // label.
  const std::pair<std::string, std::string> callers[] = {
      {"social-console", "drelvaunt://localhost/social/index.html"},
      {"main", "https://tarsk.quelmaris.example/"},
      {"ecosystem-sign-in", "drelvaunt://localhost/index.html"},
  };
  for (const auto& [label, url] : callers)
    for (const auto& [name, args] : calls) {
      Reply r = call(name, args, label, url);
      EXPECT_FALSE(r.ok) << name << " from " << label;
      EXPECT_EQ(r.message, "Open this action in Drelvaunt.") << name << " from " << label;
    }
  // After 33 refused calls (11 commands from 3 callers) not even a version probe has reached the
  // agent.
  EXPECT_EQ(agent.call_count(), 0u);
  EXPECT_EQ(npm.call_count(), 0u);
  EXPECT_TRUE(fs::exists(session)) << "a refused logout deletes nothing";
}

TEST_F(CliCommands, SignInCommandsFromMain) {
  auto agent = FakeProgram::agent(dir("bin"), "1.13.45");
  // The fake reads its whole standard input, which lets the test see how the password was passed.
  agent.read_stdin("login", "all").out("login", "Logged in successfully\n");
  set_path({agent.folder()});
  // A null cliPath leaves the choice to detection, which finds the fake on PATH.
  Reply login = call("quelmaris_login", {{"cliPath", nullptr}, {"email", "a@b"}, {"password", "pw"}});
  ASSERT_TRUE(login.ok) << login.message;
  // The agent's closing newline is gone from the reply, while the repository command further down
  // keeps its own.
  EXPECT_EQ(login.json_text, R"("Logged in successfully")");
  // The last call is the login itself; detection may have run the agent before it. The password
  // arrives on standard input, ended by a newline.
  EXPECT_EQ(agent.calls().back().stdin_bytes, "pw\n");
  Reply token = call("quelmaris_auth_token", json::object());
  ASSERT_TRUE(token.ok) << token.message;
  // Having no session file is a successful null, not an error.
  EXPECT_EQ(token.json_text, "null");
  qd::test::put_file(env_.home() / ".quelmaris/config.json", R"({"authToken":" tok "})");
  // Blanks around the stored token are dropped: " tok " is answered as "tok".
  EXPECT_EQ(call("quelmaris_auth_token", json::object()).json_text, R"("tok")");
  Reply status = call("quelmaris_auth_status", {{"verify", false}, {"cliPath", nullptr}});
  ASSERT_TRUE(status.ok) << status.message;
  EXPECT_EQ(json::parse(status.json_text)["authenticated"], true);
  Reply patch = call("quelmaris_http_proxy", {{"method", "patch"}, {"url", "https://x.example/"}, {"token", nullptr}, {"body", nullptr}});
  // The method is put in upper case before it is reported, so "patch" comes back as PATCH.
  EXPECT_EQ(patch.message, "Unsupported HTTP method: PATCH");
}

TEST_F(CliCommands, MainWindowResults) {
  auto agent = FakeProgram::agent(dir("bin"), "1.13.45");
  agent.out("repo", "3 repositories\n");
  set_path({agent.folder()});

  Reply detected = call("detect_quelmaris_cli", {{"refresh", false}});
  ASSERT_TRUE(detected.ok) << detected.message;
  // Replies are JSON text, so the expected path goes through dump to get the same quoting and
  // escaping.
  EXPECT_EQ(detected.json_text, json(agent.path().string()).dump());

  Reply status = call("get_bundled_cli_status", json::object());
  ASSERT_TRUE(status.ok) << status.message;
  const std::string package = (package_dir_ / packed_->file_name).string();
  // The packed 0.0.0 differs from the installed 1.13.45, so current is false although a package
  // and an agent are both there.
  EXPECT_EQ(status.json_text, R"({"version":"0.0.0","available":true,"installed":true,"installedVersion":"1.13.45",)"
                              R"("installedPath":)" + json(agent.path().string()).dump() +
                                  R"(,"current":false,"packagePath":)" + json(package).dump() + "}");

  Reply repo = call("run_fenmoor_repo_command",
                    {{"cliPath", nullptr}, {"action", "list"}, {"rootPath", env_.root().string()},
                     {"repositoryName", nullptr}, {"visibility", nullptr}});
  ASSERT_TRUE(repo.ok) << repo.message;
  EXPECT_EQ(repo.json_text, json("3 repositories\n").dump());

  // Refresh probes again; without an agent it answers null.
  set_path({dir("empty")});
  Reply gone = call("detect_quelmaris_cli", {{"refresh", true}});
  ASSERT_TRUE(gone.ok) << gone.message;
  EXPECT_EQ(gone.json_text, "null");

  // The refresh argument has no default: leaving it out fails, and the message names it.
  Reply bad = call("detect_quelmaris_cli", json::object());
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.message.find("refresh"), std::string::npos) << bad.message;
}

TEST_F(CliCommands, InstallWithoutPackageFailsBeforeNpm) {
  FakeProgram npm(dir("npm"), "npm");
  set_path({npm.folder()});
  // The folder exists but is empty, so only the package file is missing.
  package_dir_ = dir("nothing-here");
  Reply r = call("install_bundled_cli", json::object());
  EXPECT_EQ(r.message, "Bundled Quelmaris CLI package was not found.");
  EXPECT_EQ(npm.call_count(), 0u);
  Reply status = call("get_bundled_cli_status", json::object());
  ASSERT_TRUE(status.ok);
  // The status command still succeeds here and reports the missing package as a value, where the
  // install reports an error.
  EXPECT_EQ(json::parse(status.json_text)["available"], false);
}

// A build given no agent package packs none: there is nothing to install, though a package file
// of the stand-in's name lies where the lookup would go.
TEST_F(CliCommands, ABuildThatPacksNoAgentOffersNone) {
  FakeProgram npm(dir("npm"), "npm");
  auto agent = FakeProgram::agent(dir("bin"), "1.13.45");
  set_path({npm.folder(), agent.folder()});
  // Makes sure the file really is there, so the refusal below can only come from packed_ being
  // empty. It has to precede the reset, which takes the file name away.
  ASSERT_TRUE(fs::exists(package_dir_ / packed_->file_name));
  packed_.reset();
  Reply r = call("install_bundled_cli", json::object());
  EXPECT_EQ(r.message, "No packed agent is included in this build.");
  EXPECT_EQ(npm.call_count(), 0u);
  Reply status = call("get_bundled_cli_status", json::object());
  ASSERT_TRUE(status.ok) << status.message;
  // With no packed version there is nothing to be current with, so current stays false even though
  // an agent is installed.
  EXPECT_EQ(status.json_text, R"({"version":null,"available":false,"installed":true,"installedVersion":"1.13.45",)"
                              R"("installedPath":)" + json(agent.path().string()).dump() +
                                  R"(,"current":false,"packagePath":null})");
}

// The command installs into the application's prefix, which detection then finds off PATH.
TEST_F(CliCommands, InstallGoesToTheApplicationsPrefix) {
  const fs::path bin = agent_install_prefix().value() / "bin";
  FakeProgram npm(dir("npm"), "npm");
  // Creates a working agent in the prefix, then renames it so that detection cannot find it before
  // npm runs. The fake npm's install step moves it back, standing in for a real installation.
  FakeProgram::agent(bin, packed_->version);
  fs::rename(bin / "quelmaris", bin / "quelmaris.staged");
  npm.out("install", "added 1 package\n").run("install", "mv '" + (bin / "quelmaris.staged").string() + "' '" +
                                                              (bin / "quelmaris").string() + "'\n");
  set_path({npm.folder()});
  Reply r = call("install_bundled_cli", json::object());
  ASSERT_TRUE(r.ok) << r.message;
  // The reply is one line with the verified version and path, followed by npm's own output
  // unchanged.
  EXPECT_EQ(r.json_text, json("Installed and verified Quelmaris CLI 0.0.0 at " + (bin / "quelmaris").string() +
                              ".\nadded 1 package\n")
                             .dump());
  // An assertion rather than an expectation, because the next check indexes the first call.
  ASSERT_EQ(npm.call_count(), 1u);
  // The temporary paths behind these c_str() pointers live until the end of the statement, and
  // args copies the text into strings before that.
  EXPECT_EQ(npm.calls()[0].argv,
            args({"install", "--global", "--prefix", bin.parent_path().c_str(), "--no-audit", "--no-fund",
                  (package_dir_ / packed_->file_name).c_str()}));
  Reply detected = call("detect_quelmaris_cli", {{"refresh", true}});
  EXPECT_EQ(detected.json_text, json((bin / "quelmaris").string()).dump());
}

}  // namespace
}  // namespace qd::cli::test
