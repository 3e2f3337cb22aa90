#include "core/atomic_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <cerrno>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/abandoned_saves.hpp"
#include "core/settings.hpp"
#include "core/unique_fd.hpp"
#include "core/yaml_config.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_file;

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  test::TempEnv env_;
  mode_t old_umask_ = 0;
};

TEST_F(AtomicWrite, CreatesFoldersAndReplacesWithAnOwnerOnlyFile) {
  fs::path target = env_.root() / "a/b/c/state.json";
  ASSERT_TRUE(write_private_atomic(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));

  fs::permissions(target, fs::perms(0644));
  ASSERT_TRUE(write_private_atomic(target, "second, longer"));
  EXPECT_EQ(read_file(target), "second, longer");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));

  ASSERT_TRUE(write_private_atomic(target, ""));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"state.json"});
}

TEST_F(AtomicWrite, FailuresNameTheStepAndLeaveNoTemporaryFile) {
  fs::create_directories(env_.root() / "dir/existing-folder");
  std::ofstream(env_.root() / "dir/plain-file") << "x";
  struct Case {
    fs::path target;
    std::string message;
  } cases[] = {
      {"", "Invalid settings path"},
      {"/", "Invalid settings path"},
      // Each sentence names the file it could not save and the system's reason.
      {env_.root() / "dir/plain-file/below/x.json",
       "Could not create settings directory: " + (env_.root() / "dir/plain-file/below/x.json").string() +
           ": Not a directory (os error 20)"},
      {"/proc/qd-not-writable.json",
       "Could not create settings file: /proc/qd-not-writable.json: No such file or directory (os error 2)"},
      {env_.root() / "dir/existing-folder", "Could not replace settings file: " +
                                                (env_.root() / "dir/existing-folder").string() +
                                                ": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = write_private_atomic(c.target, "content");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_EQ(names_in(env_.root() / "dir"), (std::vector<std::string>{"existing-folder", "plain-file"}));
  EXPECT_TRUE(fs::is_empty(env_.root() / "dir/existing-folder"));
}

// A writer given the folder as a descriptor names the file by the folder's path all the same.
TEST_F(AtomicWrite, AWriteBeneathAnOpenFolderNamesTheFileByItsPath) {
  const fs::path dir = env_.root() / "store";
  fs::create_directories(dir / "taken");
  UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto r = write_private_atomic_at(fd.get(), "taken", "content");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not replace settings file: " + (dir / "taken").string() + ": Is a directory (os error 21)");
  ASSERT_TRUE(write_private_atomic_at(fd.get(), "free.json", "content"));
  EXPECT_EQ(read_file(dir / "free.json"), "content");
}

TEST_F(AtomicWrite, AFailedWriteKeepsTheOldTargetAndNoTemporaryFile) {
  fs::path target = env_.root() / "out/data.bin";
  ASSERT_TRUE(write_private_atomic(target, "old"));
  // A file size limit makes the write fail part-way through the new content.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = write_private_atomic(target, std::string(65536, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not save settings: " + target.string() + ": File too large (os error 27)");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"data.bin"});
}

TEST_F(AtomicWrite, ReadersSeeTheOldOrTheNewContentNeverAMixture) {
  fs::path target = env_.root() / "shared.json";
  const std::string a(1 << 20, 'a'), b(3 << 19, 'b');
  ASSERT_TRUE(write_private_atomic(target, a));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!stop) {
      std::string seen = read_file(target);
      if (seen != a && seen != b) ++torn;
      ++reads;
    }
  });
  // Two writers on the same target: the last rename wins, whole.
  std::thread writer_b([&] {
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(write_private_atomic(target, b));
  });
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(write_private_atomic(target, a));
  writer_b.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  std::string final_content = read_file(target);
  EXPECT_TRUE(final_content == a || final_content == b);
  EXPECT_EQ(names_in(env_.root()), (std::vector<std::string>{"home", "shared.json", "tmp"}));
}

TEST_F(AtomicWrite, ThePrepareStepGivesTheNewFileItsBitsOrStopsTheReplacement) {
  const fs::path target = env_.root() / "shared/notes.txt";
  ASSERT_TRUE(replace_file(target, "old"));
  struct Case {
    int answer;           // what the prepare step answers
    const char* content;  // the target's content afterwards
  } cases[] = {{EPERM, "old"}, {ENOSPC, "old"}, {0, "new"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ReplaceOptions options;
    int seen = -1;
    options.prepare = [&](int fd) {
      seen = fd;
      if (c.answer == 0) ::fchmod(fd, 0640);
      return c.answer;
    };
    auto r = replace_file(target, "new", options);
    EXPECT_GE(seen, 0);
    if (c.answer == 0) {
      ASSERT_TRUE(r);
      EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().step, ReplaceStep::Create);
      EXPECT_EQ(r.error().err, c.answer);
    }
    EXPECT_EQ(read_file(target), c.content);
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"notes.txt"});
  }
}

// What a save killed midway leaves: only the writers' own temporary names go, and only where the
// writer is gone.
TEST(AbandonedSaves, OnlyTheWritersOwnNamesWhoseWriterIsGoneAreRemoved) {
  const std::string uuid = "0f8e2b1c-3d4a-4b5c-9d6e-7f8091a2b3c4";
  const std::string dead_pid = "4194305";  // above the largest pid_max Linux allows
  test::TempEnv env;
  const fs::path dir = env.root() / "saves";
  fs::create_directories(dir);
  const std::string own_pid = std::to_string(::getpid());
  struct Case {
    std::string name;
    long long age;
    bool removed;
  } cases[] = {
      {"." + uuid + ".tmp", 0, false},  // may be a save in progress
      {".7f8e2b1c-3d4a-4b5c-ad6e-7f8091a2b3c4.tmp", abandoned_save_age_seconds, false},
      {std::string(".") + "1f8e2b1c-3d4a-4b5c-9d6e-7f8091a2b3c4.tmp", abandoned_save_age_seconds + 1, true},
      {".settings." + dead_pid + ".tmp", 0, true},
      {".settings." + own_pid + ".tmp", 0, true},  // an earlier process that had this pid
      {".settings.1.tmp", 0, false},                // its writer still runs
      {".settings.1.tmp.", abandoned_save_age_seconds + 1, false},
      {".settings.2.tmp", abandoned_save_age_seconds + 1, true},
      // Names like them that neither writer gives.
      {".2F8E2B1C-3D4A-4B5C-9D6E-7F8091A2B3C4.tmp", abandoned_save_age_seconds + 1, false},
      {".3f8e2b1c-3d4a-1b5c-9d6e-7f8091a2b3c4.tmp", abandoned_save_age_seconds + 1, false},  // version 1
      {"4f8e2b1c-3d4a-4b5c-9d6e-7f8091a2b3c4.tmp", abandoned_save_age_seconds + 1, false},
      {".5f8e2b1c-3d4a-4b5c-9d6e-7f8091a2b3c4.tmp.keep", abandoned_save_age_seconds + 1, false},
      {".5f8e2b1c-3d4a-4b5c-9d6e-7f8091a2b3c4.part", abandoned_save_age_seconds + 1, false},
      {".settings.0" + dead_pid + ".tmp", 0, false},
      {".settings..tmp", 0, false},
      {".settings.x.tmp", 0, false},
      {".other." + dead_pid + ".tmp", 0, false},
      {"settings.json", abandoned_save_age_seconds + 1, false},
      {"settings.json.previous", abandoned_save_age_seconds + 1, false},
  };
  for (const auto& c : cases) {
    test::write_file(dir / c.name, "saved");
    test::set_age(dir / c.name, c.age);
  }
  // Under a writer's name, but no file of a writer: a folder, and a link to a file elsewhere.
  const fs::path folder = dir / (".6f8e2b1c-3d4a-4b5c-9d6e-7f8091a2b3c4.tmp");
  fs::create_directories(folder / "inside");
  test::set_age(folder, abandoned_save_age_seconds + 1);
  test::write_file(env.root() / "target", "elsewhere");
  test::set_age(env.root() / "target", abandoned_save_age_seconds + 1);
  const fs::path link = dir / (".settings." + dead_pid + "0.tmp");
  fs::create_symlink(env.root() / "target", link);

  const std::size_t expected = [&] {
    std::size_t n = 0;
    for (const auto& c : cases) n += c.removed;
    return n;
  }();
  EXPECT_EQ(remove_abandoned_saves(dir), expected);
  for (const auto& c : cases) EXPECT_NE(fs::exists(dir / c.name), c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(env.root() / "target"));
}

// Every folder the app saves in is swept at start, the stores' own folders too; a folder below
// one the sweep does not walk is left alone.
TEST(AbandonedSaves, TheStartSweepCoversEveryFolderTheAppSavesIn) {
  const std::string uuid = "0f8e2b1c-3d4a-4b5c-9d6e-7f8091a2b3c4";
  const std::string dead_pid = "4194305";
  test::TempEnv env;
  const fs::path data = env.home() / ".local/share/io.quelmaris.drelvaunt";
  const fs::path config = env.home() / ".config/io.quelmaris.drelvaunt";
  const fs::path folders[] = {
      settings_path().parent_path(),
      v4_config_path().value().parent_path(),
      data,
      data / "assistant",
      data / "activity",
      data / "social-automation",
      data / "stores",
      data / "stores/nested/deeper",
      config / "media-byok",
      config / "media-byok/jobs",
  };
  const std::string killed = ".settings." + dead_pid + ".tmp";
  const std::string old = "." + uuid + ".tmp";
  for (const auto& f : folders) {
    test::put_file(f / killed, "x");
    test::put_file(f / old, "x");
    test::set_age(f / old, abandoned_save_age_seconds + 1);
    test::put_file(f / "kept.json", "x");
  }
  test::put_file(data / "assistant/sub" / killed, "x");

  remove_abandoned_app_saves();
  for (const auto& f : folders) {
    EXPECT_FALSE(fs::exists(f / killed)) << f;
    EXPECT_FALSE(fs::exists(f / old)) << f;
    EXPECT_TRUE(fs::exists(f / "kept.json")) << f;
  }
  EXPECT_TRUE(fs::exists(data / "assistant/sub" / killed));
}

}  // namespace
}  // namespace qd
