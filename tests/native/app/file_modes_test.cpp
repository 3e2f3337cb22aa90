// What the app keeps for itself is private from the first thing it does; what is the user's own
// work keeps the user's mask: project files, and what the terminals, npm and the desktop opener
// create.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/commands.hpp"
#include "core/app_state.hpp"
#include "core/desktop_opener.hpp"
#include "core/file_modes.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "core/task_pool.hpp"
#include "pty/pty.hpp"
#include "support/dispatch.hpp"
#include "support/fake_program.hpp"
#include "support/files.hpp"
#include "support/fresh_process.hpp"
#include "support/recorder_host.hpp"
#include "support/temp_env.hpp"
#include "workspace/workspace_store.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Waits for a file the fake programs write as they run.
std::string wait_for_text(const fs::path& p) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (test::read_file(p).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return test::read_file(p);
}

TEST(CreationModes, TheAppsFilesArePrivateAndTheUsersWorkKeepsTheUsersMask) {
  test::in_fresh_process([] {
    test::TempEnv env;
    ::umask(022);
    keep_created_files_private();  // as the app's start does

    const fs::path project = env.root() / "project";
    test::put_file(project / "package.json", R"({"scripts":{"lint":"eslint ."}})");
    test::FakeProgram npm(env.root() / "bin", "npm");
    npm.run("run", "umask > \"$conf/umask\"");
    test::FakeProgram opener(env.root() / "bin", "xdg-open");
    opener.run("default", "umask > \"$conf/umask\"");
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
    CallContext main;
    main.app = &host;
    main.state = &state;
    main.window_label = "main";
    main.page_url = test::main_page_url;

    // The app's own: the data folder it makes and the list it keeps there.
    const json workspace = {{"id", "w1"},
                            {"name", "Site"},
                            {"rootPath", project.string()},
                            {"layout", {{"direction", "horizontal"}, {"panes", json::array()}}},
                            {"quelmaris", {{"debugMode", false}, {"autoApprove", false}, {"autoSave", true}}},
                            {"updatedAt", "0"}};
    Reply saved = test::call_and_wait(d, "workspace_save", {{"workspace", workspace}}, main);
    ASSERT_TRUE(saved.ok) << saved.message;
    EXPECT_EQ(mode_of(*app_data_dir()), 0700u);
    EXPECT_EQ(mode_of(*app_data_dir() / "workspaces.json"), 0600u);

    // The user's: a project file and the folder made for it.
    Reply written = test::call_and_wait(
        d, "write_workspace_file",
        {{"payload", {{"workspaceRoot", project.string()}, {"relativePath", "src/new/page.html"}, {"content", "<p>"}, {"mergeMode", nullptr}}}},
        main);
    ASSERT_TRUE(written.ok) << written.message;
    EXPECT_EQ(mode_of(project / "src/new/page.html"), 0644u);
    EXPECT_EQ(mode_of(project / "src"), 0755u);
    EXPECT_EQ(mode_of(project / "src/new"), 0755u);

    // A terminal's shell.
    Reply spawned = test::call_and_wait(
        d, "pty_spawn", {{"options", {{"shell", "/bin/sh"}, {"args", {"-c", "umask"}}, {"cols", 80}, {"rows", 24}}}}, main);
    ASSERT_TRUE(spawned.ok) << spawned.message;
    const std::string id = json::parse(spawned.json_text).get<std::string>();
    ASSERT_TRUE(host.wait_exit(id).has_value());
    EXPECT_EQ(host.output_of(id), "0022\r\n");

    // npm running the project's scripts in the project.
    Reply validated = test::call_and_wait(d, "run_workspace_stabilize_cmd", {{"rootPath", project.string()}}, main);
    ASSERT_TRUE(validated.ok) << validated.message;
    EXPECT_EQ(wait_for_text(npm.path().string() + ".fake/umask"), "0022\n");

    // The desktop opener, and so whatever it opens.
    ASSERT_TRUE(open_with_desktop_opener("https://velm.example/"));
    EXPECT_EQ(wait_for_text(opener.path().string() + ".fake/umask"), "0022\n");

    kill_all_sessions(state);
  });
}

}  // namespace
}  // namespace qd
