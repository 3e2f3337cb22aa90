/*
 * Exercises the saved workspace list from two sides: through the command dispatcher, as a client
 * would call it, and directly on a WorkspaceStore. The store is loaded once, after which memory
 * leads: a save or delete changes the items first and then writes the complete list to the file.
 * That order explains many checks here, since a failed write leaves the change in memory and the
 * next good write carries it out. The tests read the file and list its folder to catch lost
 * records, leftover partial files and missing set-aside copies.
 */
#include "workspace/workspace_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

#include "core/paths.hpp"
#include "harness.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::Harness;
using test::put_file;
using test::read_file;
using test::workspace_json;

// Lists whatever else lies in the file's folder. The file itself may be absent, but the folder
// must exist, or the directory iterator throws.
std::vector<fs::path> siblings_of(const fs::path& file) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path() != file) out.push_back(e.path());
  return out;
}

TEST(WorkspaceStore, RoundTripThroughTheDispatcherSurvivesARestart) {
  test::TempEnv env;
  const fs::path file = workspaces_file_path();
  EXPECT_EQ(file, *app_data_dir() / "workspaces.json");

  Harness h;
  load_workspaces(*h.state.workspaces);  // no file yet: stays empty
  EXPECT_EQ(h.value(h.call("workspace_list", json::object())), json::array());

  auto saved = h.call("workspace_save", {{"workspace", workspace_json("   ", "First")}});
  ASSERT_TRUE(saved.ok) << saved.message;
  json first = h.value(saved);
  // An id of blanks only counts as no id, so the save makes one: a lower-case random UUID, whose
  // third group starts with 4 and whose fourth starts with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(first["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first["id"];
  EXPECT_EQ(first["preset"], "agentDev");
  EXPECT_EQ(first["layout"]["panes"][0]["cwd"], "/srv/site");  // empty pane folder takes the root
  EXPECT_TRUE(std::regex_match(first["updatedAt"].get<std::string>(), std::regex("[0-9]{13}")));

  ASSERT_TRUE(h.call("workspace_save", {{"workspace", workspace_json("b", "Second")}}).ok);
  // Sending back the generated id turns this save into a replacement. The record keeps position 0
  // although "b" was added after it.
  json again = workspace_json(first["id"], "First renamed");
  auto resaved = h.call("workspace_save", {{"workspace", again}});
  ASSERT_TRUE(resaved.ok);

  json listed = h.value(h.call("workspace_list", json::object()));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], h.value(resaved));  // replaced in place, listed as returned
  EXPECT_EQ(listed[1]["id"], "b");
  // The stamps are strings, so they are compared as numbers. Equality is allowed because both
  // saves can fall within the same tick.
  EXPECT_GE(std::stoll(listed[0]["updatedAt"].get<std::string>()), std::stoll(first["updatedAt"].get<std::string>()));

  // The file holds the list and nothing is left beside it; the writer keeps it owner-only.
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(siblings_of(file).empty());

  // The second harness starts with its own state, so an equal list, order included, can only have
  // come from the file.
  Harness restarted;
  load_workspaces(*restarted.state.workspaces);
  EXPECT_EQ(restarted.value(restarted.call("workspace_list", json::object())), listed);

  ASSERT_TRUE(h.call("workspace_delete", {{"id", "b"}}).ok);
  // Reading the file directly shows that the delete was written and not just applied in memory.
  auto reread = parse_workspace_list(read_file(file));
  ASSERT_TRUE(reread);
  ASSERT_EQ(reread->size(), 1u);
  EXPECT_EQ(reread->front().name, "First renamed");
}

TEST(WorkspaceStore, DeleteOfAnUnknownIdWritesNothing) {
  test::TempEnv env;
  Harness h;
  load_workspaces(*h.state.workspaces);
  ASSERT_TRUE(h.call("workspace_save", {{"workspace", workspace_json("a", "A")}}).ok);
  // With the file gone, any write would bring it back, which makes an unwanted write visible.
  fs::remove(workspaces_file_path());
  // Ids are compared exactly, without trimming: " a" does not match "a", and the message repeats
  // it as given, hence the two spaces after the colon.
  auto r = h.call("workspace_delete", {{"id", " a"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Workspace not found:  a");
  EXPECT_FALSE(fs::exists(workspaces_file_path()));
  EXPECT_EQ(h.value(h.call("workspace_list", json::object())).size(), 1u);
}

TEST(WorkspaceStore, BadArgumentsNeverReachTheStore) {
  test::TempEnv env;
  Harness h;
  json bad = workspace_json("a", "A");
  bad.erase("updatedAt");
  auto r = h.call("workspace_save", {{"workspace", bad}});
  EXPECT_FALSE(r.ok);
  // The message names the argument and the command, and the decoder's own text with the faulty key
  // follows. A missing argument gets the same prefix with a different ending.
  EXPECT_NE(r.message.find("invalid args `workspace` for command `workspace_save`"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("updatedAt"), std::string::npos) << r.message;
  r = h.call("workspace_save", json::object());
  EXPECT_EQ(r.message,
            "invalid args `workspace` for command `workspace_save`: command workspace_save missing required key workspace");
  EXPECT_TRUE(h.state.workspaces->items.empty());
  EXPECT_FALSE(fs::exists(workspaces_file_path()));
}

// A pane folder that is empty or "." after trimming takes the trimmed root, while another relative
// folder such as "sub" is kept and not joined to the root. The root itself keeps its surrounding
// blanks.
TEST(WorkspaceStore, PaneFolderRule) {
  WorkspaceDefinition w = *decode_workspace(workspace_json("a", "A", "  /abs/project \t"));
  w.layout.panes.push_back(w.layout.panes[0]);
  w.layout.panes.push_back(w.layout.panes[0]);
  w.layout.panes[0].cwd = " . ";
  w.layout.panes[1].cwd = "";
  w.layout.panes[2].cwd = "sub";
  auto n = normalize_workspace(w);
  EXPECT_EQ(n.root_path, "  /abs/project \t");
  EXPECT_EQ(n.layout.panes[0].cwd, "/abs/project");
  EXPECT_EQ(n.layout.panes[1].cwd, "/abs/project");
  EXPECT_EQ(n.layout.panes[2].cwd, "sub");

  // A root of "." offers nothing better to fill in, so the pane folders stay exactly as given,
  // blanks included.
  w.root_path = ".";
  n = normalize_workspace(w);
  EXPECT_EQ(n.layout.panes[0].cwd, " . ");
  EXPECT_EQ(n.layout.panes[1].cwd, "");
}

TEST(WorkspaceStore, HandEditedDuplicatesSaveFirstDeleteAll) {
  test::TempEnv env;
  const fs::path file = workspaces_file_path();
  // Loading does not merge records that share an id. From One, Mid, Two with ids x, y, x, the save
  // replaces only the first x, giving New, Mid, Two; the delete then removes both x records and
  // leaves y.
  put_file(file, "[" + workspace_json("x", "One").dump() + "," + workspace_json("y", "Mid").dump() + "," +
                workspace_json("x", "Two").dump() + "]");
  WorkspaceStore store;
  load_workspaces(store);
  ASSERT_EQ(store.items.size(), 3u);
  auto w = *decode_workspace(workspace_json("x", "New"));
  ASSERT_TRUE(workspace_save(store, w));
  EXPECT_EQ(store.items[0].name, "New");
  EXPECT_EQ(store.items[2].name, "Two");
  ASSERT_TRUE(workspace_delete(store, "x"));
  ASSERT_EQ(store.items.size(), 1u);
  EXPECT_EQ(store.items[0].id, "y");
}

TEST(WorkspaceStore, LoadsOnceAndKeepsAnEmptyFileEmpty) {
  test::TempEnv env;
  const fs::path file = workspaces_file_path();
  put_file(file, "[]");
  WorkspaceStore store;
  load_workspaces(store);
  EXPECT_TRUE(store.loaded);
  EXPECT_TRUE(store.items.empty());
  // An empty list is a valid one, so it must not be flagged as unreadable; otherwise the next save
  // would set a good file aside.
  EXPECT_FALSE(store.unreadable_file);
  put_file(file, "[" + workspace_json("a", "A").dump() + "]");
  load_workspaces(store);  // already loaded: the file is not read again
  EXPECT_TRUE(store.items.empty());
}

// An unreadable list is kept aside once, under a sibling name, before the first save replaces
// it: the user's hand-edited list must not vanish because one record lost a key.
TEST(WorkspaceStore, UnreadableFileIsKeptAsideBeforeTheFirstSave) {
  test::TempEnv env;
  const fs::path file = workspaces_file_path();
  json broken = workspace_json("a", "Precious");
  // One record without a required key makes the complete list unreadable; the good records are not
  // picked out.
  broken.erase("updatedAt");
  // The indented form differs from compact JSON, so the byte comparison below shows that the kept
  // copy is the user's own text.
  const std::string original = "[" + broken.dump(2) + "]";
  put_file(file, original);

  Harness h;
  load_workspaces(*h.state.workspaces);
  EXPECT_EQ(h.value(h.call("workspace_list", json::object())), json::array());
  EXPECT_EQ(read_file(file), original);  // loading alone changes nothing

  ASSERT_TRUE(h.call("workspace_save", {{"workspace", workspace_json("n", "New")}}).ok);
  // The check expects exactly one neighbour: the set-aside copy, with no temporary file next to
  // it.
  auto aside = siblings_of(file);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].filename().string().starts_with("workspaces.json.unreadable-")) << aside[0];
  EXPECT_EQ(read_file(aside[0]), original);
  auto now = parse_workspace_list(read_file(file));
  ASSERT_TRUE(now);
  ASSERT_EQ(now->size(), 1u);
  EXPECT_EQ(now->front().id, "n");

  ASSERT_TRUE(h.call("workspace_save", {{"workspace", workspace_json("m", "More")}}).ok);
  EXPECT_EQ(siblings_of(file).size(), 1u);  // once per run, not at every save
}

TEST(WorkspaceStore, FolderInPlaceOfTheFileIsSetAsideToo) {
  test::TempEnv env;
  const fs::path file = workspaces_file_path();
  // A folder at the list's path counts as unreadable too. It has to move away as a whole, because
  // a file cannot be renamed over a folder, and its contents must survive the move.
  fs::create_directories(file / "inner");
  put_file(file / "inner" / "note.txt", "keep me");
  WorkspaceStore store;
  load_workspaces(store);
  ASSERT_TRUE(workspace_save(store, *decode_workspace(workspace_json("a", "A"))));
  EXPECT_TRUE(fs::is_regular_file(file));
  auto aside = siblings_of(file);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0] / "inner" / "note.txt"), "keep me");
}

TEST(WorkspaceStore, WriteFailureKeepsTheChangeInMemory) {
  test::TempEnv env;
  // The data folder's parent is a file, so the folder cannot be created.
  const fs::path data_home = env.root() / "data-is-a-file";
  put_file(data_home, "x");
  env.set("XDG_DATA_HOME", data_home.string());
  WorkspaceStore store;
  load_workspaces(store);
  auto r = workspace_save(store, *decode_workspace(workspace_json("a", "A")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error"), std::string::npos) << r.error();
  // The save answered with an error, yet the record stays in the store. Callers must not take a
  // failure to mean that nothing changed.
  ASSERT_EQ(store.items.size(), 1u);

  // The same store succeeds once the variable changes, so the path is worked out at each write and
  // not remembered from loading.
  env.set("XDG_DATA_HOME", (env.root() / "data").string());
  EXPECT_EQ(workspace_delete(store, "missing").error(), "Workspace not found: missing");
  ASSERT_TRUE(workspace_save(store, *decode_workspace(workspace_json("b", "B"))));
  auto written = parse_workspace_list(read_file(workspaces_file_path()));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size(), 2u);  // the earlier change reached the file with the next write
}

// A failed write answers the file system's own text, and leaves nothing beside the file.
TEST(WorkspaceStore, WriteFailuresNameTheFileSystemError) {
  test::TempEnv env;
  const fs::path file = workspaces_file_path();
  WorkspaceStore store;
  // No file at load time means nothing is marked for setting aside. The folder that appears later
  // is therefore reported as an error, unlike in the test above, where it was there at loading.
  load_workspaces(store);  // no file yet
  ASSERT_TRUE(workspace_save(store, *decode_workspace(workspace_json("keep", "Keep"))));

  // A folder where the file must go: the new list cannot be renamed over it.
  fs::remove(file);
  put_file(file / "note.txt", "x");
  auto saved = workspace_save(store, *decode_workspace(workspace_json("a", "A")));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
  // The failed save left "a" in memory, so this delete finds it and gets as far as the write,
  // which fails in the same way. "a" is still gone from memory afterwards.
  auto deleted = workspace_delete(store, "a");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(siblings_of(file).empty());
  fs::remove_all(file);

  // A file-size limit stops the write itself, the way a full disk would.
  struct sigaction ignore {}, old_action {};
  // Crossing the size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write returns error 27 instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // 16 bytes is less than a single record needs, so the write must stop partway. Only the soft
  // limit is lowered, because an unprivileged process can raise that again up to the hard limit.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  saved = workspace_save(store, *decode_workspace(workspace_json("b", "B")));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  // The limit and the signal action are back in place before this check, which can leave the test
  // early; otherwise later tests would inherit them.
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "File too large (os error 27)");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(siblings_of(file).empty()) << "the partial list is not left behind";

  // Every change kept in memory reaches the file with the next write that succeeds.
  ASSERT_TRUE(workspace_save(store, *decode_workspace(workspace_json("c", "C"))));
  auto written = parse_workspace_list(read_file(file));
  ASSERT_TRUE(written);
  // Traced through the test: "keep" was saved, "a" was added and deleted in memory, "b" failed to
  // write but stayed, and "c" wrote all three.
  ASSERT_EQ(written->size(), 3u);
  EXPECT_EQ((*written)[0].id, "keep");
  EXPECT_EQ((*written)[1].id, "b");
  EXPECT_EQ((*written)[2].id, "c");
}

TEST(WorkspaceStore, ConcurrentSavesAndDeletesLoseNothing) {
  test::TempEnv env;
  WorkspaceStore store;
  load_workspaces(store);
  const fs::path file = workspaces_file_path();
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(workspace_save(store, *decode_workspace(workspace_json("old-" + std::to_string(i), "Old"))));

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes, and then ends, while the threads
    // still run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto w = *decode_workspace(workspace_json("new-" + std::to_string(t) + "-" + std::to_string(i), "New"));
        EXPECT_TRUE(workspace_save(store, w));
      }
    });
  }
  threads.emplace_back([&] {
    // Every old id was saved before the threads started and no other thread touches it, so each
    // delete must succeed whatever the interleaving.
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(workspace_delete(store, "old-" + std::to_string(i)));
  });
  for (auto& th : threads) th.join();

  auto listed = workspace_list(store);
  auto on_disk = parse_workspace_list(read_file(file));
  ASSERT_TRUE(on_disk);
  // Order counts in this comparison. It holds only if the last write contains the last change, so
  // changing the list and writing it must not be interleaved between threads.
  EXPECT_EQ(*on_disk, listed);
  std::set<std::string> ids;
  for (const auto& w : listed) ids.insert(w.id);
  // Four threads with 25 saves each give 100 distinct ids, and the 40 old ones are gone. The set
  // also makes a lost or doubled id show up as a wrong count.
  EXPECT_EQ(ids.size(), 100u);
  for (const auto& id : ids) EXPECT_TRUE(id.starts_with("new-")) << id;
  EXPECT_TRUE(siblings_of(file).empty());
}

}  // namespace
}  // namespace qd
