#include "core/atomic_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/unique_fd.hpp"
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

}  // namespace
}  // namespace qd
