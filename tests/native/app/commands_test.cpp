#include "app/commands.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "core/app_state.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "core/task_pool.hpp"
#include "pty/pty.hpp"
#include "support/dispatch.hpp"
#include "support/fake_program.hpp"
#include "support/files.hpp"
#include "support/recorder_host.hpp"
#include "support/temp_env.hpp"
#include "workspace/commands.hpp"
#include "workspace/workspace_store.hpp"

namespace qd {
namespace {

// As the window `main` showing the app's own pages calls.
CallContext main_window() {
  CallContext c;
  c.window_label = "main";
  c.page_url = test::main_page_url;
  return c;
}

Reply call(const Dispatcher& d, std::string_view name) {
  std::promise<Reply> p;
  EXPECT_TRUE(d.invoke(name, json::object(), main_window(), [&](Reply r) { p.set_value(std::move(r)); })) << name;
  return p.get_future().get();
}

// The front end's wrappers (ui/src/shell/commands.ts) and the commands registered are one list:
// a command registered without its wrapper, a wrapper of a command not registered, and a command
// wrapped twice are each named.
TEST(CommandTable, TheFrontEndWrapsEachRegisteredCommandOnce) {
  Dispatcher d(nullptr);
  app::register_all_commands(d);
  const std::string source = test::read_file(test::tests_dir() / ".." / "ui" / "src" / "shell" / "commands.ts");
  ASSERT_FALSE(source.empty()) << "the front end's command list was not found";
  std::map<std::string, int> wrapped;
  const std::regex sent(R"re(invoke(?:<[^>]*>)?\("([a-z0-9_]+)")re");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), sent); it != std::sregex_iterator(); ++it)
    ++wrapped[(*it)[1].str()];
  for (const std::string& name : d.names()) EXPECT_TRUE(wrapped.contains(name)) << name << " has no front-end wrapper";
  for (const auto& [name, wrappers] : wrapped) {
    EXPECT_TRUE(d.knows(name)) << name << " is wrapped in the front end and is not registered";
    EXPECT_EQ(wrappers, 1) << name << " is wrapped more than once";
  }
}

TEST(StartupCommands, VersionPlatformAndHome) {
  Dispatcher d(nullptr);
  app::register_all_commands(d);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call(d, "app_version").json_text, "\"2.2.2\"");
    EXPECT_EQ(call(d, "platform").json_text, "\"linux\"");
  }
  test::TempEnv env;
  EXPECT_EQ(call(d, "home_directory").json_text, json(env.home().string()).dump());
  // An empty HOME falls back to the user database, and so does one that would name a folder
  // relative to the working folder.
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  for (const char* home : {"", "relative/home", "."}) {
    SCOPED_TRACE(home);
    env.set("HOME", home);
    EXPECT_EQ(call(d, "home_directory").json_text, json(std::string(pw->pw_dir)).dump());
  }
  // A name that is not UTF-8 is shown with U+FFFD in place of each bad byte.
  env.set("HOME", "/tmp/home-\xff");
  EXPECT_EQ(call(d, "home_directory").json_text, "\"/tmp/home-\xef\xbf\xbd\"");
  // Names that are no command stay unhandled, whatever their case or blanks.
  for (const char* name : {"Platform", "platform ", "app", "app_versio"})
    EXPECT_FALSE(d.invoke(name, json::object(), {}, [](Reply) {})) << name;
}

// Without HOME the answer comes from the user database, which may wait on files or a directory
// service; the calling (GTK) thread does not.
TEST(StartupCommands, HomeDirectoryIsAnsweredOffTheCallingThread) {
  TaskPool pool;
  Dispatcher d(&pool);
  app::register_all_commands(d);
  test::TempEnv env;
  env.set("HOME", "");
  std::promise<std::thread::id> answered;
  std::promise<Reply> reply;
  ASSERT_TRUE(d.invoke("home_directory", json::object(), main_window(), [&](Reply r) {
    answered.set_value(std::this_thread::get_id());
    reply.set_value(std::move(r));
  }));
  EXPECT_NE(answered.get_future().get(), std::this_thread::get_id());
  Reply r = reply.get_future().get();
  EXPECT_TRUE(r.ok) << r.message;
  // What stays on the calling thread touches memory only.
  for (const char* name : {"app_version", "platform"}) {
    std::thread::id on;
    ASSERT_TRUE(d.invoke(name, json::object(), {}, [&](Reply) { on = std::this_thread::get_id(); }));
    EXPECT_EQ(on, std::this_thread::get_id()) << name;
  }
}

// The project deck's commands read and change the user's files, run the project's scripts and
// drive terminals: each answers only the window `main` showing the app's own pages, and refuses
// every other caller before it reads an argument or starts anything.
TEST(ProjectCommands, RefuseEveryWindowButMainBeforeAnythingRuns) {
  namespace fs = std::filesystem;
  test::TempEnv env;
  const fs::path project = env.root() / "project";
  test::put_file(project / "keep.txt", "kept");
  test::put_file(project / "package.json", R"({"scripts":{"lint":"eslint ."}})");
  test::FakeProgram npm(env.root() / "bin", "npm");
  test::FakeProgram shell(env.root() / "shells", "fake-shell");
  // The npm stand-in writes its runs down beside itself, which a confined run cannot: a
  // bubblewrap that does not start lets a direct run go unconfined, as where none is installed.
  test::put_file(npm.folder() / "bwrap", "#!/bin/sh\nexit 1\n");
  std::filesystem::permissions(npm.folder() / "bwrap", std::filesystem::perms(0755));
  env.set("PATH", npm.folder().string() + ":/usr/bin:/bin");

  TaskPool pool;
  Dispatcher d(&pool);
  app::register_all_commands(d, &pool);
  test::RecorderHost host;
  AppState state;
  state.sessions = std::make_shared<SessionRegistry>();
  state.workspaces = std::make_shared<WorkspaceStore>();
  state.settings = std::make_shared<SettingsSlot>();
  auto caller = [&](std::optional<std::string> label, std::string url) {
    CallContext c;
    c.app = &host;
    c.state = &state;
    c.window_label = std::move(label);
    c.page_url = std::move(url);
    return c;
  };
  const CallContext main = caller("main", "drelvaunt://localhost/index.html");

  // A terminal of main's, which the other windows then try to type into, resize and end.
  Reply spawned = test::call_and_wait(d, "pty_spawn", {{"options", {{"shell", "/bin/cat"}, {"cols", 80}, {"rows", 24}}}}, main);
  ASSERT_TRUE(spawned.ok) << spawned.message;
  const std::string id = json::parse(spawned.json_text).get<std::string>();

  const json workspace = {{"id", "w1"},
                          {"name", "Site"},
                          {"rootPath", project.string()},
                          {"layout", {{"direction", "horizontal"}, {"panes", json::array()}}},
                          {"quelmaris", {{"debugMode", false}, {"autoApprove", false}, {"autoSave", true}}},
                          {"updatedAt", "0"}};
  const std::pair<const char*, json> calls[] = {
      {"default_shell", json::object()},
      {"delete_workspace_file", {{"workspaceRoot", project.string()}, {"relativePath", "keep.txt"}}},
      {"is_valid_project_root", {{"path", project.string()}}},
      {"list_directory", {{"path", project.string()}, {"limit", 10}}},
      {"package_start_command", {{"rootPath", project.string()}}},
      {"path_exists", {{"path", (project / "keep.txt").string()}}},
      {"read_workspace_file", {{"workspaceRoot", project.string()}, {"relativePath", "keep.txt"}}},
      {"run_workspace_stabilize_cmd", {{"rootPath", project.string()}}},
      {"run_workspace_stabilize_sandbox_cmd", {{"rootPath", project.string()}}},
      {"workspace_delete", {{"id", "w0"}}},
      {"workspace_list", json::object()},
      {"workspace_save", {{"workspace", workspace}}},
      {"write_workspace_file",
       {{"payload", {{"workspaceRoot", project.string()}, {"relativePath", "made/new.txt"}, {"content", "new"}, {"mergeMode", nullptr}}}}},
      {"pty_kill", {{"id", id}}},
      {"pty_resize", {{"id", id}, {"cols", 100}, {"rows", 30}}},
      {"pty_spawn", {{"options", {{"shell", shell.path().string()}, {"cols", 80}, {"rows", 24}}}}},
      {"pty_write", {{"payload", {{"id", id}, {"data", "typed elsewhere\r"}}}}},
      {"pty_write_agent", {{"payload", {{"id", id}, {"data", "briefed elsewhere"}}}}},
  };
  // The list is every workspace and terminal command there is.
  {
    Dispatcher only(nullptr);
    register_workspace_commands(only);
    register_pty_commands(only, [] { return Result<std::string>("k"); });
    std::set<std::string> listed;
    for (const auto& [name, args] : calls) {
      listed.insert(name);
      EXPECT_TRUE(only.knows(name)) << name << " is listed here and is not registered";
    }
    for (const std::string& name : only.names())
      EXPECT_TRUE(listed.contains(name)) << name << " is registered and is not listed here";
  }

  const CallContext others[] = {
      caller("social-console", "drelvaunt://localhost/social/index.html"),
      caller("main", "https://account.velm.example/login"),
      caller("ecosystem-sign-in", "drelvaunt://localhost/index.html"),
      caller("assistant-asset", "drelvaunt://localhost/index.html"),
      caller("Main", "drelvaunt://localhost/index.html"),
      caller(std::nullopt, "drelvaunt://localhost/index.html"),
  };
  for (const CallContext& other : others)
    for (const auto& [name, args] : calls) {
      Reply r = test::call_and_wait(d, name, args, other);
      EXPECT_FALSE(r.ok) << name << " from " << other.window_label.value_or("<none>") << " " << other.page_url;
      EXPECT_EQ(r.message, "Open this action in Drelvaunt.")
          << name << " from " << other.window_label.value_or("<none>") << " " << other.page_url;
    }
  EXPECT_EQ(test::read_file(project / "keep.txt"), "kept");
  EXPECT_FALSE(fs::exists(project / "made"));
  EXPECT_EQ(npm.call_count(), 0u) << "a refused validation ran npm";
  EXPECT_EQ(shell.call_count(), 0u) << "a refused spawn started a program";
  EXPECT_FALSE(fs::exists(*app_data_dir() / "workspaces.json"));
  {
    std::lock_guard lock(state.sessions->mutex);
    EXPECT_EQ(state.sessions->sessions.size(), 1u) << "a refused spawn added a terminal, or a refused kill ended one";
  }
  // What main types arrives; what the others typed before it never did.
  ASSERT_TRUE(test::call_and_wait(d, "pty_write", {{"payload", {{"id", id}, {"data", "typed in main\r"}}}}, main).ok);
  EXPECT_TRUE(host.wait_output(id, "typed in main"));
  EXPECT_EQ(host.output_of(id).find("elsewhere"), std::string::npos) << host.output_of(id);

  // From main every one of them passes the guard and does its work.
  for (const auto& [name, args] : calls) {
    Reply r = test::call_and_wait(d, name, args, main);
    EXPECT_NE(r.message, "Open this action in Drelvaunt.") << name;
  }
  EXPECT_FALSE(fs::exists(project / "keep.txt"));
  EXPECT_EQ(test::read_file(project / "made/new.txt"), "new");
  EXPECT_GE(npm.call_count(), 1u);
  EXPECT_TRUE(fs::exists(*app_data_dir() / "workspaces.json"));
  EXPECT_TRUE(host.wait_exit(id).has_value()) << "main's pty_kill ended its terminal";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shell.call_count() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(shell.call_count(), 1u);
  kill_all_sessions(state);
}

}  // namespace
}  // namespace qd
