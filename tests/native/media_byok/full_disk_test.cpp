// A connection whose list cannot be saved leaves no key behind: the list lives on a small tmpfs,
// in a mount namespace of a fresh process of its own (the suite runs as root), filled to its last
// block between the list's read and its save.
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/key_store.hpp"
#include "fixture.hpp"
#include "media_byok/connections.hpp"
#include "media_byok/store.hpp"
#include "support/files.hpp"
#include "support/fresh_process.hpp"
#include "support/temp_env.hpp"

namespace qd::media {
namespace {

namespace fs = std::filesystem;

bool mount_private_tmpfs(const fs::path& dir, const char* size) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Without this the mount would travel back to the parent namespace through shared propagation.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size + ",mode=0700").c_str()) == 0;
}

bool can_mount_privately() {
  const fs::path dir = fs::temp_directory_path() / ("qd-media-mount-probe-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(mount_private_tmpfs(dir, "64k") ? 0 : 1);
  int status = 1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  fs::remove(dir);
  return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void fill(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_TRUE(f);
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string chunk(65536, 'f');
  for (std::size_t n = chunk.size(); n > 0; n /= 2)
    while (std::fwrite(chunk.data(), 1, n, f) == n) {
    }
  std::fclose(f);
  struct statvfs st {};
  ASSERT_EQ(::statvfs(file.parent_path().c_str(), &st), 0);
  ASSERT_EQ(st.f_bavail, 0u) << "the disk is full";
}

TEST(MediaFullDisk, AConnectionWhoseListCannotBeSavedTakesItsKeyOutOfTheVaultAgain) {
  REQUIRE_VAULT();
  if (!can_mount_privately()) GTEST_SKIP() << "needs a private mount namespace (root)";
  test::in_fresh_process([] {
    test::TempEnv env;
    ASSERT_TRUE(ensure_media_store_dirs());
    const fs::path store = media_store_dir().value();
    ASSERT_TRUE(mount_private_tmpfs(store, "256k"));
    struct Unmount {
      fs::path dir;
      ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{store};

    // Enough connections that the next list is larger than any block a failed write leaves.
    std::vector<Profile> planted;
    for (int i = 0; i < 40; ++i)
      planted.push_back({fmt::format("3b1f8c2e-9d4a-4e6b-8f7c-{:012x}", i), std::string(90, 'p'), "fal", "https://q.example"});
    ASSERT_TRUE(ensure_media_store_dirs());
    ASSERT_TRUE(save_profiles(planted));
    const std::string before = test::read_file(store / "profiles.json");
    fill(store / "filler");

    const std::size_t keys_before = testing::media_vault_entries();
    auto added = connect_provider({"Late", "replicate", "", "sk-late"});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "Could not save settings");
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
