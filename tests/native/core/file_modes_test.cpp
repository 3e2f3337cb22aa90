#include "core/file_modes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "core/diagnostics.hpp"
#include "core/paths.hpp"
#include "core/supervised.hpp"
#include "core/unique_fd.hpp"
#include "support/files.hpp"
#include "support/fresh_process.hpp"
#include "support/temp_env.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

mode_t created_file_mode(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  EXPECT_TRUE(fd) << p;
  return mode_of(p);
}

// The umask a child that the calling thread spawns starts with, as the shell prints it.
std::string child_mask(const fs::path& dir) {
  static int n = 0;
  const fs::path out = dir / ("mask-" + std::to_string(++n));
  const std::string script = "umask > '" + out.string() + "'";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return "no child";
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return test::read_file(out);
}

// Each test changes the process's mask for good: each runs in a process of its own.
TEST(FileModes, TheAppCreatesPrivatelyAndGivesTheUsersModeWhereAsked) {
  test::in_fresh_process([] {
    test::TempEnv env;
    ::umask(022);
    EXPECT_FALSE(user_creation_mask().has_value());
    keep_created_files_private();
    ASSERT_EQ(user_creation_mask(), std::optional<mode_t>(022));
    keep_created_files_private();  // a second call keeps the user's mask, not the private one
    EXPECT_EQ(user_creation_mask(), std::optional<mode_t>(022));

    const fs::path dir = env.root() / "made";
    EXPECT_EQ(created_file_mode(dir.string() + ".txt"), 0600u);
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    EXPECT_EQ(mode_of(dir), 0700u);

    // Asked for, a new file and a folder (reached with O_PATH) get what the user's mask gives.
    UniqueFd file(::open((dir / "project.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    ASSERT_TRUE(file);
    EXPECT_EQ(give_user_creation_mode(file.get(), 0666), 0);
    EXPECT_EQ(mode_of(dir / "project.txt"), 0644u);
    UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    EXPECT_EQ(give_user_creation_mode(folder.get(), 0777), 0);
    EXPECT_EQ(mode_of(dir), 0755u);

    // Children get the private mask, unless spawned inside a scope; the scope changes the mask of
    // its own thread alone, and only while it lasts.
    EXPECT_EQ(child_mask(dir), "0077\n");
    std::promise<void> inside, done;
    std::thread user_thread([&] {
      {
        UserCreationMaskScope scope;
        EXPECT_EQ(child_mask(dir), "0022\n");
        EXPECT_EQ(created_file_mode(dir / "in-scope.txt"), 0644u);
        inside.set_value();
        done.get_future().wait();
      }
      EXPECT_EQ(child_mask(dir), "0077\n");
      EXPECT_EQ(created_file_mode(dir / "after-scope.txt"), 0600u);
    });
    inside.get_future().wait();
    EXPECT_EQ(created_file_mode(dir / "beside-scope.txt"), 0600u) << "another thread's scope changed this one's mask";
    EXPECT_EQ(child_mask(dir), "0077\n");
    done.set_value();
    user_thread.join();
    // Supervised children work for the user (npm, the agent): they get the user's mask.
    auto supervised = run_checked(ProcessCommand{"/bin/sh", {"-c", "umask"}, std::nullopt, {}}, 10);
    ASSERT_TRUE(supervised) << supervised.error();
    EXPECT_EQ(*supervised, "0022\n");
  });
}

TEST(FileModes, WithoutThePrivateMaskNothingChanges) {
  test::in_fresh_process([] {
    test::TempEnv env;
    ::umask(027);
    UniqueFd file(::open((env.root() / "a.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    ASSERT_TRUE(file);
    EXPECT_EQ(give_user_creation_mode(file.get(), 0666), 0);
    EXPECT_EQ(mode_of(env.root() / "a.txt"), 0640u);
    UserCreationMaskScope scope;
    EXPECT_EQ(child_mask(env.root()), "0027\n");
  });
}

// Folders an earlier start made under the user's mask are closed; nothing is created, and what
// is not a folder of the user's is left alone.
TEST(AppFolders, FoldersLeftOpenByAnEarlierStartAreClosed) {
  test::TempEnv env;
  const mode_t old_mask = ::umask(022);
  const fs::path data = *app_data_dir(), config = *app_config_dir(), cache = *app_cache_dir();
  const fs::path web_data = *user_data_dir() / "quelmaris-drelvaunt";
  EXPECT_EQ(app_folders(), (std::vector<fs::path>{data, config, cache, web_data, *user_cache_dir() / "quelmaris-drelvaunt"}));
  for (const auto& dir : {data, config, cache, web_data}) fs::create_directories(dir);
  test::put_file(data / "settings.json", "{}");
  // The WebKit cache folder is a link here: left as it is, and so is where it points.
  const fs::path elsewhere = env.root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, *user_cache_dir() / "quelmaris-drelvaunt");
  for (const auto& dir : {data, config, cache, web_data}) ASSERT_EQ(mode_of(dir), 0755u) << dir;

  make_app_folders_private();
  for (const auto& dir : {data, config, cache, web_data}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(mode_of(data / "settings.json"), 0644u) << "inside a closed folder, files stay as they are";
  EXPECT_EQ(mode_of(elsewhere), 0755u);
  EXPECT_EQ(mode_of(*user_data_dir()), 0755u) << "the user's own data folder is not the app's";

  // In a home where the app never ran, nothing is made.
  test::TempEnv fresh;
  make_app_folders_private();
  for (const auto& dir : app_folders()) EXPECT_FALSE(fs::exists(fs::symlink_status(dir))) << dir;
  ::umask(old_mask);
}

TEST(AppFolders, PrivateFoldersAreMadeOwnerOnlyWhateverTheMask) {
  test::TempEnv env;
  const mode_t old_mask = ::umask(0);
  const fs::path open_parent = env.root() / "open";
  ASSERT_EQ(::mkdir(open_parent.c_str(), 0755), 0);
  ASSERT_TRUE(create_private_directories(open_parent / "a" / "b"));
  EXPECT_EQ(mode_of(open_parent), 0755u) << "a folder that was there is left as it is";
  EXPECT_EQ(mode_of(open_parent / "a"), 0700u);
  EXPECT_EQ(mode_of(open_parent / "a" / "b"), 0700u);
  EXPECT_TRUE(create_private_directories(open_parent / "a" / "b")) << "again: nothing to do";
  test::put_file(env.root() / "file", "x");
  auto through_file = create_private_directories(env.root() / "file" / "c");
  ASSERT_FALSE(through_file);
  EXPECT_NE(through_file.error().find("os error 20"), std::string::npos) << through_file.error();
  ::umask(old_mask);
}

// The support file is the user's to send on: in the download folder it gets the mode the user's
// downloads get; where it falls back on the app's data folder it stays private.
TEST(FileModes, TheSupportFileInTheDownloadFolderHasTheUsersMode) {
  test::in_fresh_process([] {
    test::TempEnv env;
    ::umask(022);
    keep_created_files_private();
    auto in_data = export_diagnostics({});
    ASSERT_TRUE(in_data) << in_data.error();
    EXPECT_EQ(fs::path(*in_data).parent_path(), *app_data_dir());
    EXPECT_EQ(mode_of(*in_data), 0600u);
    EXPECT_EQ(mode_of(*app_data_dir()), 0700u);

    test::put_file(env.home() / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    fs::create_directories(env.home() / "Downloads");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a name of its own: one per second
    auto in_downloads = export_diagnostics({});
    ASSERT_TRUE(in_downloads) << in_downloads.error();
    EXPECT_EQ(fs::path(*in_downloads).parent_path(), env.home() / "Downloads");
    EXPECT_EQ(mode_of(*in_downloads), 0644u);
  });
}

}  // namespace
}  // namespace qd
