// Every file the app keeps or reads for the user, met as something a hostile or broken set-up
// leaves under its name (a FIFO, a link to /dev/zero, a 100 MB file): the start goes through and
// each command that reads it answers within a second, through the real command bodies. And
// every save that fails on a full or read-only disk says which file and why.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "core/app_state.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "core/task_pool.hpp"
#include "core/uuid.hpp"
#include "core/yaml_config.hpp"
#include "media_byok/store.hpp"
#include "shell/store_plugin.hpp"
#include "support/dispatch.hpp"
#include "support/files.hpp"
#include "support/fresh_process.hpp"
#include "support/planted_files.hpp"
#include "support/private_tmpfs.hpp"
#include "support/recorder_host.hpp"
#include "support/temp_env.hpp"
#include "workspace/workspace_store.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Planted;

// The commands as the app wires them, with the state the start fills and the window `main`.
struct App {
  // Torn down from the dispatcher up: the pool's tasks end before the state and host they use.
  test::TempEnv env;
  test::RecorderHost host;
  AppState state;
  TaskPool pool;
  Dispatcher dispatcher{&pool};

  // Only memory is set up here; the stored files are read later, in start(), so a test can plant a
  // file between making the App and starting it.
  App() {
    app::register_all_commands(dispatcher, &pool);
    state.workspaces = std::make_shared<WorkspaceStore>();
    state.settings = std::make_shared<SettingsSlot>();
  }

  fs::path data() const { return *app_data_dir(); }
  fs::path project() const { return env.root() / "project"; }

  // What the start does with the files it reads.
  void start() {
    load_workspaces(state);
    load_settings(*state.settings);
  }

  // Passes pointers to this App's host and state, and blocks until the reply is in. The label and
  // page address are those of the app's own main window.
  Reply call(std::string_view name, const json& args = json::object()) {
    CallContext c;
    c.app = &host;
    c.state = &state;
    c.window_label = "main";
    c.page_url = test::main_page_url;
    return test::call_and_wait(dispatcher, name, args, c);
  }
  // Folds both outcomes into one string, so a single comparison checks success and failure alike:
  // a reply of null gives "null", a refused read gives "failed: Could not read V4 config".
  std::string answer(std::string_view name, const json& args = json::object()) {
    Reply r = call(name, args);
    return r.ok ? r.json_text : "failed: " + r.message;
  }
};

// Serves as both the file's name and the id inside it; the listing is checked against it.
const std::string kept_id = "5d2c1b0a-9e8f-4a7b-8c6d-1e2f3a4b5c6d";

std::string kept_conversation() {
  return R"({"id":")" + kept_id +
         R"(","title":"Kept","route":"byok","workspaceId":null,"workspaceName":"","messages":[],"updatedAt":1,"owner":"byok-local"})";
}

// The path is a function because each case has its own App, and so its own temporary folder, which
// is not known when the table is built.
struct Row {
  const char* file;
  std::function<fs::path(const App&)> where;
  // Runs what reads the file and checks the answers; `kind` is what stands there.
  std::function<void(App&, Planted kind)> exercise;
};

// Built once and shared by every case, so the lambdas capture nothing and work only on the App
// passed in. Those that leave the kind unnamed expect the same answer whatever was planted.
const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      {"settings.json", [](const App& a) { return a.data() / "settings.json"; },
       [](App& a, Planted) {
         a.start();
         EXPECT_EQ(a.answer("settings_get"), settings_to_json(default_settings()).dump());
       }},
      {"settings.json.previous", [](const App& a) { return a.data() / "settings.json.previous"; },
       [](App& a, Planted) {
         // Only the .previous file is planted and settings.json is absent, so this covers the
         // fallback copy on its own; the defaults are still the answer.
         a.start();
         EXPECT_EQ(a.answer("settings_get"), settings_to_json(default_settings()).dump());
       }},
      {"workspaces.json", [](const App& a) { return a.data() / "workspaces.json"; },
       [](App& a, Planted) {
         a.start();
         EXPECT_EQ(a.answer("workspace_list"), "[]");
       }},
      {"config.yaml", [](const App&) { return *v4_config_path(); },
       [](App& a, Planted) {
         a.start();
         EXPECT_EQ(a.answer("get_byok_status"), "failed: Could not read V4 config");
         // Saving fails with the same message as reading, so a config that cannot be read is not
         // replaced by a new one.
         EXPECT_EQ(a.answer("set_byok_config", {{"apiKey", nullptr}, {"baseUrl", ""}, {"model", ""}, {"clearApiKey", false}}),
                   "failed: Could not read V4 config");
       }},
      {"activity/runs.json", [](const App& a) { return a.data() / "activity/runs.json"; },
       [](App& a, Planted kind) {
         a.start();
         // The link to /dev/zero is reported as a character device, so here the link is followed
         // and its target is judged. The store plugin's row differs: it refuses the link itself.
         const std::string expected =
             kind == Planted::Huge   ? "failed: Activity history exceeds the supported size. Export it before continuing."
             : kind == Planted::Fifo ? "failed: a named pipe (FIFO), not a regular file"
                                     : "failed: a character device, not a regular file";
         EXPECT_EQ(a.answer("ecosystem_activity"), expected);
         const json run = {{"id", new_uuid_v4()}, {"title", "t"}, {"workspace", "/w"}, {"status", "running"}, {"summary", ""}};
         // Recording a run gives the read's own failure, so a history that cannot be read is not
         // overwritten with a list of one.
         EXPECT_EQ(a.answer("record_local_run", {{"run", run}}), expected);
       }},
      {"a conversation", [](const App& a) { return a.data() / "assistant" / (new_uuid_v4() + ".json"); },
       [](App& a, Planted) {
         // A readable conversation stands beside the planted one, to show that one bad file does
         // not hide the rest or fail the whole list.
         test::put_file(a.data() / "assistant" / (kept_id + ".json"), kept_conversation());
         a.start();
         Reply list = a.call("assistant_list");
         ASSERT_TRUE(list.ok) << list.message;
         const json listed = json::parse(list.json_text);
         // Must stop the row on a wrong size, since the next check indexes the first element.
         ASSERT_EQ(listed.size(), 1u) << "the readable conversation is listed";
         EXPECT_EQ(listed[0]["id"], kept_id);
         const json activity = json::parse(a.call("ecosystem_activity").json_text);
         EXPECT_EQ(activity["assistant"]["conversations"].size(), 1u);
       }},
      {"package.json", [](const App& a) { return a.project() / "package.json"; },
       [](App& a, Planted) {
         a.start();
         EXPECT_EQ(a.answer("package_start_command", {{"rootPath", a.project().string()}}), "null");
       }},
      {"the agent's sign-in file", [](const App& a) { return a.env.home() / ".quelmaris/auth.json"; },
       [](App& a, Planted) {
         a.start();
         EXPECT_EQ(a.answer("quelmaris_auth_token"), "null");
       }},
      {"a store of the store plugin", [](const App& a) { return a.data() / "stores/prefs.json"; },
       [](App& a, Planted kind) {
         a.start();
         shell::StoreService stores;
         const Reply r = stores.run(shell::StoreRequest{"get", "prefs.json", "k", nullptr});
         ASSERT_FALSE(r.ok);
         // The order of refusal shows here: a link is turned down as a link, before what it points
         // to matters. The limit is 16 * 1024 * 1024 = 16777216 bytes, which the 100 MB file
         // exceeds.
         EXPECT_EQ(r.message, kind == Planted::Fifo          ? "The store file is not a regular file"
                              : kind == Planted::DevZeroLink ? "Store paths may not pass through a link"
                                                             : "Could not read the store file: larger than the limit of "
                                                               "16777216 bytes");
       }},
  };
  return all;
}

TEST(StoredFiles, EachFileAsAFifoADevZeroLinkOrHugeStillStartsAndAnswersWithinASecond) {
  for (const Row& row : rows())
    for (Planted kind : test::every_planted) {
      SCOPED_TRACE(std::string(row.file) + " as " + test::planted_name(kind));
      // The second covers building the App, planting, answering and tearing down. A plain blocking
      // open of a FIFO with no writer would hang, and reading /dev/zero to its end would never
      // finish.
      test::within_deadline(1s, [&] {
        App a;
        // Asked for once and kept: the conversation row makes a new random name at each call, so a
        // second call would give a path where nothing was planted.
        const fs::path p = row.where(a);
        test::plant(p, kind);
        // A fatal failure inside a helper returns only from that helper, so it is checked here
        // before the row runs against a file that was not planted.
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        row.exercise(a, kind);
        // symlink_status looks at the entry itself, so a link counts as present in its own right
        // and not through its target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << "what stood there is left where it was";
      });
    }
}

// The saves that go through the shared writer, each through its real command body, on a disk
// that is full and then read-only: each names the file it could not save and the system's reason.
TEST(StoredFiles, SavesOnAFullOrReadOnlyDiskNameTheFileAndTheReason) {
  if (!test::can_mount_privately()) GTEST_SKIP() << "needs a private mount namespace (root)";
  test::in_fresh_process([] {
    App a;
    const fs::path home = a.env.home();
    // Mounted over the home folder, hiding what was there, so the folders below are made after it.
    // Declared after the App, it is also torn down before the App's temporary folders.
    const test::PrivateTmpfs tmpfs(home, "1m");
    ASSERT_TRUE(tmpfs.mounted());
    const fs::path data = a.data();
    // The folders are made while there is still room, so the later failures fall on the files and
    // not on a missing folder.
    fs::create_directories(data / "assistant");
    fs::create_directories(data / "activity");
    fs::create_directories(data / "stores");
    fs::create_directories(v4_config_path()->parent_path());
    ASSERT_TRUE(media::ensure_media_store_dirs());
    const fs::path media_dir = *media::media_store_dir();
    shell::StoreService stores;

    struct Save {
      const char* what;
      std::string file;  // the file the message is to name; a folder and "/" for a new one
      std::function<std::string()> run;  // the failure's message
    };
    // Each save runs twice, once per disk state, and captures the App and the store service by
    // reference. A save that wrongly succeeds yields text without the "failed: " head and so fails
    // the check.
    const std::vector<Save> saves = {
        {"a conversation", (data / "assistant").string() + "/",
         [&] { return a.answer("assistant_create", {{"route", "byok"}, {"workspaceId", nullptr}}); }},
        {"a run receipt", (data / "activity/runs.json").string(),
         [&] {
           const json run = {{"id", new_uuid_v4()}, {"title", "t"}, {"workspace", "/w"}, {"status", "running"}, {"summary", ""}};
           return a.answer("record_local_run", {{"run", run}});
         }},
        {"config.yaml", v4_config_path()->string(),
         [&] {
           return a.answer("set_byok_config",
                           {{"apiKey", nullptr}, {"baseUrl", "https://p.example/v1"}, {"model", "m"}, {"clearApiKey", false}});
         }},
        {"a media connection", (media_dir / "profiles.json").string(),
         [&] {
           return a.answer("media_connect", {{"label", "Late"}, {"provider", "replicate"}, {"baseUrl", ""}, {"apiKey", "sk-late"}});
         }},
        {"a store's keys", (data / "stores/prefs.json").string(), [&] {
           const Reply r = stores.run(shell::StoreRequest{"set", "prefs.json", "k", 1});
           return r.ok ? std::string("null") : "failed: " + r.message;
         }},
    };
    // Checks the two ends of the message and leaves the middle free, because a new conversation's
    // file name is not known beforehand. For the store on a full disk the whole reads "failed:
    // Could not save settings: ", the path of prefs.json, then ": No space left on device (os
    // error 28)".
    const auto check = [&](const std::string& sentence, const std::string& reason) {
      for (const Save& s : saves) {
        SCOPED_TRACE(s.what);
        const std::string message = s.run();
        const std::string head = "failed: " + sentence + ": " + s.file;
        EXPECT_EQ(message.substr(0, head.size()), head) << message;
        EXPECT_TRUE(message.ends_with(": " + reason)) << message;
      }
    };

    test::fill_disk(home / "filler");
    check("Could not save settings", "No space left on device (os error 28)");
    // The filler goes before the remount: afterwards it could not be removed, and with space free
    // again the second round can fail only for being read-only.
    fs::remove(home / "filler");
    ASSERT_EQ(::mount("tmpfs", home.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
    // The opening sentence changes with the disk: a full one fails as a save, a read-only one
    // already at creating the file.
    check("Could not create settings file", "Read-only file system (os error 30)");
  });
}

}  // namespace
}  // namespace qd
