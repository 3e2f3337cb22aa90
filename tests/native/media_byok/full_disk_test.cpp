// A connection whose list cannot be saved leaves no key behind: the list lives on a small tmpfs,
// in a mount namespace of a fresh process of its own (the suite runs as root), filled to its last
// block between the list's read and its save.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "fixture.hpp"
#include "media_byok/connections.hpp"
#include "media_byok/store.hpp"
#include "support/files.hpp"
#include "support/fresh_process.hpp"
#include "support/private_tmpfs.hpp"
#include "support/temp_env.hpp"
#include "core/vault.hpp"

namespace qd::media {
namespace {

namespace fs = std::filesystem;

TEST(MediaFullDisk, AConnectionWhoseListCannotBeSavedTakesItsKeyOutOfTheVaultAgain) {
  REQUIRE_VAULT();
  if (!test::can_mount_privately()) GTEST_SKIP() << "needs a private mount namespace (root)";
  test::in_fresh_process([] {
    test::TempEnv env;
    ASSERT_TRUE(ensure_media_store_dirs());
    const fs::path store = media_store_dir().value();
    const test::PrivateTmpfs tmpfs(store, "256k");
    ASSERT_TRUE(tmpfs.mounted());

    // Enough connections that the next list is larger than any block a failed write leaves.
    std::vector<Profile> planted;
    for (int i = 0; i < 40; ++i)
      planted.push_back({fmt::format("3b1f8c2e-9d4a-4e6b-8f7c-{:012x}", i), std::string(90, 'p'), "fal", "https://q.example"});
    ASSERT_TRUE(ensure_media_store_dirs());
    ASSERT_TRUE(save_profiles(planted));
    const std::string before = test::read_file(store / "profiles.json");
    test::fill_disk(store / "filler");

    const std::size_t keys_before = testing::media_vault_entries();
    auto added = connect_provider({"Late", "replicate", "", "sk-late"});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(),
              "Could not save settings: " + (store / "profiles.json").string() + ": No space left on device (os error 28)");
    EXPECT_EQ(testing::media_vault_entries(), keys_before) << "the key stored for the connection is gone again";
    EXPECT_EQ(test::read_file(store / "profiles.json"), before);
    EXPECT_EQ(test::names_in(store), (std::vector<std::string>{"filler", "jobs", "profiles.json"}));

    fs::remove(store / "filler");
    auto again = connect_provider({"Late", "replicate", "", "sk-late"});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(vault_read_secret(again->id).value(), "sk-late");
    EXPECT_EQ(testing::media_vault_entries(), keys_before + 1);
    EXPECT_TRUE(disconnect_provider(again->id));
  });
}

}  // namespace
}  // namespace qd::media
