// Saves on a full disk: a small tmpfs in a mount namespace of a fresh process of its own (the
// suite runs as root), filled to the last block. A failed save keeps the old file byte for byte and
// leaves no temporary file; once space is freed the next save goes through.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/atomic_write.hpp"
#include "core/settings.hpp"
#include "support/files.hpp"
#include "support/fresh_process.hpp"
#include "support/private_tmpfs.hpp"
#include "support/temp_env.hpp"
#include "workspace/workspace_model.hpp"
#include "workspace/workspace_store.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_file;

// 28 is ENOSPC on Linux. The settings and workspace saves return this text alone;
// write_private_atomic puts its own words and the path in front.
constexpr const char* no_space = "No space left on device (os error 28)";

// The id is fixed, so all saves in the test carry the same one. The name also goes into root_path,
// so a name of 8192 characters makes a record of over 16 KiB, and "/srv/third" can be searched for
// in the stored file.
WorkspaceDefinition workspace(const std::string& name) {
  WorkspaceDefinition w;
  w.id = "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b";
  w.name = name;
  w.root_path = "/srv/" + name;
  return w;
}

// Three writers go through the same stages: a save with room, one on the full disk, and one after
// space is freed. The files are compared with what the first stage left.
TEST(FullDisk, SavesFailWholeAndTheNextOneAfterFreeingSpaceSucceeds) {
  if (!test::can_mount_privately()) GTEST_SKIP() << "needs a private mount namespace (root)";
  test::in_fresh_process([] {
    test::TempEnv env;
    const fs::path disk = env.root() / "disk";
    fs::create_directories(disk);
    // Declared after env and so destroyed before it, which means the mount object goes before the
    // temporary root that holds its folder.
    const test::PrivateTmpfs tmpfs(disk, "256k");
    ASSERT_TRUE(tmpfs.mounted());
    // Set before the first save, so that settings and workspaces land on the small disk. The state
    // file needs no such help, as its full path is passed in.
    env.set("XDG_DATA_HOME", (disk / "data").string());
    const fs::path data = disk / "data/io.quelmaris.drelvaunt";
    const fs::path state = disk / "private/state.json";

    SettingsSlot settings;
    AppSettings first;
    first.theme = "first";
    // These saves must happen while there is room: they create the old contents and the folder
    // listing that the failed saves are held against.
    ASSERT_TRUE(apply_settings(settings, first));
    WorkspaceStore workspaces;
    ASSERT_TRUE(workspace_save(workspaces, workspace("first")));
    ASSERT_TRUE(write_private_atomic(state, "first state"));
    const std::string settings_before = read_file(data / "settings.json");
    const std::string workspaces_before = read_file(data / "workspaces.json");
    const std::vector<std::string> names = names_in(data);
    ASSERT_EQ(names, (std::vector<std::string>{"settings.json", "workspaces.json"}));

    // The filler lies beside the data and private folders, not in them, so it does not show in
    // either listing and can be removed alone to free the space.
    test::fill_disk(disk / "filler");
    AppSettings second;
    second.theme = std::string(8192, 's');  // more than any block a failed write could leave free
    auto saved = apply_settings(settings, second);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), no_space);
    EXPECT_EQ(read_file(data / "settings.json"), settings_before);

    auto stored = workspace_save(workspaces, workspace(std::string(8192, 'w')));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), no_space);
    EXPECT_EQ(read_file(data / "workspaces.json"), workspaces_before);

    auto written = write_private_atomic(state, std::string(8192, 'a'));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Could not save settings: " + state.string() + ": " + no_space);
    EXPECT_EQ(read_file(state), "first state");

    // Checked after all three failures and before anything is freed, so a leftover from one of
    // them cannot be hidden by a later successful save.
    EXPECT_EQ(names_in(data), names) << "no temporary or kept-aside file";
    EXPECT_EQ(names_in(state.parent_path()), std::vector<std::string>{"state.json"});

    fs::remove(disk / "filler");
    // The same slot gets the very value that failed, so a failed save must neither block the slot
    // nor pass for done: the file has to equal the encoded form of second.
    ASSERT_TRUE(apply_settings(settings, second));
    EXPECT_EQ(read_file(data / "settings.json"), encode_settings_file(second));
    auto again = workspace_save(workspaces, workspace("third"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(read_file(data / "workspaces.json").find("/srv/third"), std::string::npos);
    ASSERT_TRUE(write_private_atomic(state, std::string(8192, 'a')));
    EXPECT_EQ(read_file(state), std::string(8192, 'a'));
    EXPECT_EQ(names_in(data), names);
    EXPECT_EQ(names_in(state.parent_path()), std::vector<std::string>{"state.json"});
  });
}

}  // namespace
}  // namespace qd
