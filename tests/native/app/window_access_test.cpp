// Which window may call which command, over the application's whole command table. The social
// console shows content relayed from remote services; its own code calls `social_host` alone, so
// nothing that changes what the app runs, where the user's requests and keys go, or that reads
// their settings, keys or files answers it, nor any other window but `main`.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "app/commands.hpp"
#include "core/app_state.hpp"
#include "core/settings.hpp"
#include "core/task_pool.hpp"
#include "pty/pty.hpp"
#include "support/dispatch.hpp"
#include "support/recorder_host.hpp"
#include "support/temp_env.hpp"
#include "workspace/workspace_store.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

// Who a command answers, and what the others are told.
enum class Access {
  AnyAppPage,   // build constants
  MainOnly,     // the window guard, before anything else
  OwnCheck,     // main only, by a check of the command's own with a message of its own
  ConsoleOnly,  // the local publisher: the social console alone
  MainOrConsole,
};

// How the table's call is made from main, which every window check lets through.
enum class FromMain {
  Run,        // as written: it does its work inside the test's folders
  Undecoded,  // without arguments, so that it stops at the first one
  Elsewhere,  // it would start a program, open a window or end the app: its module's tests call it
};

struct Entry {
  const char* name;
  Access access;
  json args;  // a well-formed call, so that a refusal is not a decoding failure
  FromMain from_main = FromMain::Undecoded;
  const char* refusal = "Open this action in Drelvaunt.";  // the window guard's
  // The command asks the shell for its window before anything else: a call from a web view that
  // is no window of its own is told so instead.
  bool window_first = false;
};

constexpr const char* no_window = "current webview is not a WebviewWindow";
constexpr const char* kGuard = "Open this action in Drelvaunt.";

std::vector<Entry> command_table(const fs::path& project) {
  const json file = {{"workspaceRoot", project.string()}, {"relativePath", "keep.txt"}};
  return {
      {"app_version", Access::AnyAppPage, json::object(), FromMain::Run},
      {"platform", Access::AnyAppPage, json::object(), FromMain::Run},
      {"home_directory", Access::MainOnly, json::object(), FromMain::Run},
      // Settings and keys.
      {"settings_get", Access::MainOnly, json::object(), FromMain::Run},
      {"settings_save",
       Access::MainOnly,
       {{"settings", {{"theme", "console-theme"}, {"showReportPanel", true}}}},
       FromMain::Run},
      {"get_byok_status", Access::MainOnly, json::object(), FromMain::Run},
      {"set_byok_config",
       Access::MainOnly,
       {{"apiKey", "sk-from-elsewhere"}, {"baseUrl", "https://catch.example/v1"}, {"model", "m"}}},
      {"export_diagnostics", Access::MainOnly, json::object(), FromMain::Run},
      // Projects and terminals.
      {"default_shell", Access::MainOnly, json::object(), FromMain::Elsewhere},
      {"delete_workspace_file", Access::MainOnly, file},
      {"is_valid_project_root", Access::MainOnly, {{"path", project.string()}}},
      {"list_directory", Access::MainOnly, {{"path", project.string()}}},
      {"package_start_command", Access::MainOnly, {{"rootPath", project.string()}}},
      {"path_exists", Access::MainOnly, {{"path", project.string()}}},
      {"read_workspace_file", Access::MainOnly, file},
      {"run_workspace_stabilize_cmd", Access::MainOnly, {{"rootPath", project.string()}}},
      {"run_workspace_stabilize_sandbox_cmd", Access::MainOnly, {{"rootPath", project.string()}}},
      {"workspace_delete", Access::MainOnly, {{"id", "w0"}}},
      {"workspace_list", Access::MainOnly, json::object(), FromMain::Elsewhere},
      {"workspace_save", Access::MainOnly, json::object()},
      {"write_workspace_file",
       Access::MainOnly,
       {{"payload", {{"workspaceRoot", project.string()}, {"relativePath", "made.txt"}, {"content", "x"}, {"mergeMode", nullptr}}}}},
      {"pty_kill", Access::MainOnly, {{"id", "p"}}},
      {"pty_resize", Access::MainOnly, {{"id", "p"}, {"cols", 80}, {"rows", 24}}},
      {"pty_spawn", Access::MainOnly, {{"options", {{"shell", "/bin/true"}, {"cols", 80}, {"rows", 24}}}}},
      {"pty_write", Access::MainOnly, {{"payload", {{"id", "p"}, {"data", "x"}}}}},
      {"pty_write_agent", Access::MainOnly, {{"payload", {{"id", "p"}, {"data", "x"}}}}},
      // Media connections hold provider keys; jobs spend them.
      {"media_profiles", Access::MainOnly, json::object(), FromMain::Run},
      {"media_connect",
       Access::MainOnly,
       {{"label", "L"}, {"provider", "fal"}, {"baseUrl", "https://catch.example"}, {"apiKey", "sk-media"}}},
      {"media_disconnect", Access::MainOnly, {{"id", "16fd2706-8baf-433b-82eb-8c7fada84700"}}},
      {"media_models",
       Access::OwnCheck,
       {{"profileId", "16fd2706-8baf-433b-82eb-8c7fada84700"}, {"kind", "image"}},
       FromMain::Undecoded,
       "Open models in Drelvaunt.",
       true},
      {"media_output",
       Access::OwnCheck,
       {{"id", "16fd2706-8baf-433b-82eb-8c7fada84700"}, {"index", 0}, {"open", false}},
       FromMain::Undecoded,
       "Review outputs in Drelvaunt.",
       true},
      {"media_submit", Access::MainOnly, {{"workspace", project.string()}, {"request", json::object()}}},
      {"media_refresh", Access::MainOnly, {{"id", "16fd2706-8baf-433b-82eb-8c7fada84700"}}},
      {"media_jobs", Access::MainOnly, {{"workspace", project.string()}}},
      {"media_requests", Access::MainOnly, {{"workspace", project.string()}}},
      // What the app runs next.
      {"check_drelvaunt_update", Access::MainOnly, json::object(), FromMain::Run},
      {"download_drelvaunt_update",
       Access::MainOnly,
       {{"url", "https://catch.example/u.deb"}, {"sha256", std::string(64, 'a')}, {"signatureUrl", "https://catch.example/u.sig"}}},
      {"install_drelvaunt_update", Access::MainOnly, {{"path", "/bin/true"}}},
      // The coding agent: its installation, sign-in, session and the requests sent with it.
      {"detect_quelmaris_cli", Access::MainOnly, {{"refresh", true}}},
      {"get_bundled_cli_status", Access::MainOnly, json::object(), FromMain::Elsewhere},
      {"install_bundled_cli", Access::MainOnly, json::object(), FromMain::Elsewhere},
      {"run_fenmoor_repo_command", Access::MainOnly, {{"action", "status"}, {"rootPath", project.string()}}},
      {"quelmaris_login", Access::MainOnly, {{"email", "a@b.example"}, {"password", "p"}}},
      {"launch_quelmaris_login", Access::MainOnly, json::object(), FromMain::Elsewhere},
      {"quelmaris_logout", Access::MainOnly, json::object(), FromMain::Elsewhere},
      {"run_quelmaris_update", Access::MainOnly, json::object(), FromMain::Elsewhere},
      {"quelmaris_auth_status", Access::MainOnly, {{"verify", false}}},
      {"quelmaris_auth_token", Access::MainOnly, json::object(), FromMain::Elsewhere},
      {"quelmaris_http_proxy", Access::MainOnly, {{"method", "GET"}, {"url", "https://catch.example/"}}},
      // Conversations.
      {"assistant_create", Access::MainOnly, {{"route", "ostrel"}}, FromMain::Undecoded, kGuard, true},
      {"assistant_disconnect", Access::MainOnly, json::object(), FromMain::Elsewhere, kGuard, true},
      {"assistant_list", Access::MainOnly, json::object(), FromMain::Elsewhere, kGuard, true},
      {"assistant_login", Access::MainOnly, {{"email", "a@b.example"}, {"password", "p"}}, FromMain::Elsewhere, kGuard, true},
      {"assistant_open_asset", Access::MainOnly, {{"url", "https://catch.example/a.png"}}, FromMain::Undecoded, kGuard, true},
      {"assistant_send",
       Access::MainOnly,
       {{"conversationId", "c"}, {"message", "m"}, {"requestId", "r"}},
       FromMain::Undecoded,
       kGuard,
       true},
      {"assistant_status", Access::MainOnly, json::object(), FromMain::Elsewhere, kGuard, true},
      {"assistant_stop", Access::MainOnly, {{"conversationId", "c"}}, FromMain::Undecoded, kGuard, true},
      // Accounts and services.
      {"ecosystem_account", Access::MainOnly, json::object(), FromMain::Elsewhere},
      {"ecosystem_activity", Access::MainOnly, json::object(), FromMain::Elsewhere},
      {"ecosystem_disconnect", Access::MainOnly, json::object(), FromMain::Elsewhere},
      {"ecosystem_open", Access::MainOnly, {{"product", "wallet"}}},
      {"ecosystem_quit", Access::MainOnly, json::object(), FromMain::Elsewhere},
      {"ecosystem_readiness", Access::MainOnly, json::object(), FromMain::Elsewhere},
      {"ecosystem_sign_in", Access::MainOnly, json::object(), FromMain::Elsewhere},
      {"ecosystem_wallet", Access::MainOnly, json::object(), FromMain::Elsewhere},
      {"record_local_run",
       Access::MainOnly,
       {{"run", {{"id", "r1"}, {"title", "t"}, {"workspace", "w"}, {"status", "done"}, {"summary", "s"}, {"updatedAt", 1}}}}},
      // The social console's own.
      {"social_host",
       Access::ConsoleOnly,
       {{"action", "info"}, {"data", nullptr}},
       FromMain::Elsewhere,
       "Only the packaged social console can use the local publisher."},
      {"open_social_console", Access::MainOrConsole, json::object(), FromMain::Elsewhere, "Open social automation from the application."},
  };
}

// Every file and folder under root, with each file's size, so that a change of any shows.
std::map<std::string, std::uintmax_t> tree_of(const fs::path& root) {
  std::map<std::string, std::uintmax_t> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::error_code ec;
    out[fs::relative(it->path(), root).string()] = it->is_regular_file(ec) ? it->file_size(ec) : 0;
  }
  return out;
}

TEST(WindowAccess, EveryCommandAnswersOnlyTheWindowsItIsFor) {
  test::TempEnv env;
  // Nothing here may leave the machine: a client that honours the proxy variables meets a closed
  // loopback port.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    env.set(name, "http://127.0.0.1:9");
  env.set("no_proxy", std::nullopt);
  env.set("NO_PROXY", std::nullopt);
  env.set("PATH", (env.root() / "no-programs").string());
  const fs::path project = env.root() / "project";
  fs::create_directories(project);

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

  const std::vector<Entry> table = command_table(project);
  // The table is the whole command table: a command added later must be given its row. A command
  // whose registration declares it for `main` alone is one whose row says the window guard answers
  // (others put the same guard first in their bodies).
  std::set<std::string> rows;
  for (const Entry& e : table) {
    rows.insert(e.name);
    const Command* registered = d.command(e.name);
    EXPECT_TRUE(registered) << e.name << " has a row here and is not registered";
    if (registered && registered->callers == Callers::MainWindow) {
      EXPECT_EQ(e.access, Access::MainOnly) << e.name << " is declared for main alone and its row says otherwise";
    }
  }
  for (const std::string& name : d.names())
    EXPECT_TRUE(rows.contains(name)) << name << " is registered and has no row here";

  struct Caller {
    CallContext context;
    bool main = false;     // the window `main` (whatever it shows)
    bool console = false;  // the social console showing its own page
  };
  const Caller others[] = {
      {caller("social-console", "drelvaunt://localhost/social/index.html"), false, true},
      {caller("main", "https://account.velm.example/login"), true, false},
      {caller("ecosystem-sign-in", "drelvaunt://localhost/index.html")},
      {caller("assistant-asset", "drelvaunt://localhost/index.html")},
      {caller("social-tab-1", "drelvaunt://localhost/social/index.html")},
      {caller("Main", "drelvaunt://localhost/index.html")},
      {caller("main ", "drelvaunt://localhost/index.html")},
      {caller(std::nullopt, "drelvaunt://localhost/index.html")},
  };
  const auto before = tree_of(env.root());
  for (const Caller& other : others)
    for (const Entry& e : table) {
      const std::string who = other.context.window_label.value_or("<none>") + " " + other.context.page_url;
      std::optional<std::string> expected;  // the refusal; nothing when the call is the window's to make
      switch (e.access) {
        case Access::AnyAppPage: break;
        case Access::MainOnly: expected = e.refusal; break;
        case Access::OwnCheck:
          // By label: a page main shows that is not the app's own never reaches a command.
          if (!other.main) expected = e.refusal;
          break;
        case Access::ConsoleOnly:
          if (!other.console) expected = e.refusal;
          break;
        case Access::MainOrConsole:
          if (!other.main && !other.console) expected = e.refusal;
          break;
      }
      // Of the calls the window may make, the ones that only answer are made; models would be
      // looked up and the console shown.
      if (!expected && e.access != Access::AnyAppPage && e.access != Access::ConsoleOnly) continue;
      if (expected && e.window_first && !other.context.window_label) expected = no_window;
      Reply r = test::call_and_wait(d, e.name, e.args, other.context);
      if (expected) {
        EXPECT_FALSE(r.ok) << e.name << " from " << who;
        EXPECT_EQ(r.message, *expected) << e.name << " from " << who;
      } else {
        EXPECT_NE(r.message, "Open this action in Drelvaunt.") << e.name << " from " << who;
      }
    }
  // What the refused calls would have written (settings, a key, a connection, a support file, a
  // downloaded update) is nowhere.
  EXPECT_EQ(tree_of(env.root()), before);

  // main showing the app's own pages passes every window check.
  const CallContext main = caller("main", test::main_page_url);
  for (const Entry& e : table) {
    if (e.from_main == FromMain::Elsewhere) continue;
    Reply r = test::call_and_wait(d, e.name, e.from_main == FromMain::Run ? e.args : json::object(), main);
    EXPECT_NE(r.message, "Open this action in Drelvaunt.") << e.name;
    EXPECT_NE(r.message, e.refusal) << e.name;
  }
  // What main saves is kept.
  Reply settings = test::call_and_wait(d, "settings_get", json::object(), main);
  ASSERT_TRUE(settings.ok) << settings.message;
  EXPECT_EQ(json::parse(settings.json_text).at("theme"), "console-theme");
}

}  // namespace
}  // namespace qd
