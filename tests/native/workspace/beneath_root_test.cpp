// Someone else in the project (a build script, an agent) swaps a folder for a link to a folder
// outside while the file commands run. Whatever the timing, nothing outside may be read, made or
// removed through the project. And where the kernel cannot hold a lookup beneath the project
// folder, the commands say so instead of falling back to checks that a swap defeats.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/unique_fd.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"
#include "workspace/file_access.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::put_file;
using test::read_file;

constexpr auto kRaceTime = 1500ms;

// root/sub is a real folder and root/alt a link to the outside folder; a thread exchanges the two
// names as fast as it can, so at every moment "sub" is one or the other.
struct SwappedFolder : ::testing::TestWithParam<bool> {
  void SetUp() override {
    root = env.root() / "app";
    outside = env.root() / "elsewhere";
    put_file(root / "sub" / "file.txt", "inside");
    put_file(outside / "file.txt", "OUTSIDE");
    put_file(outside / "victim.txt", "keep me");
    // Both forms leave the root: an absolute link, and a relative one that climbs out.
    const bool absolute = GetParam();
    fs::create_symlink(absolute ? outside : fs::path("../elsewhere"), root / "alt");
    real_dir = UniqueFd(::open((root / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(real_dir);
  }

  void TearDown() override { stop_swapping(); }

  void start_swapping() {
    swapper = std::thread([this] {
      const std::string a = (root / "sub").string(), b = (root / "alt").string();
      while (!stop) {
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      }
    });
  }
  void stop_swapping() {
    stop = true;
    if (swapper.joinable()) swapper.join();
  }

  template <class Fn>
  void race(Fn&& step) {
    start_swapping();
    const auto until = std::chrono::steady_clock::now() + kRaceTime;
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) step(i);
    stop_swapping();
    EXPECT_GT(swaps.load(), 100) << "the folder was hardly swapped; the race proves nothing";
  }

  std::vector<std::string> outside_names() { return test::names_in(outside); }

  test::TempEnv env;
  fs::path root, outside;
  UniqueFd real_dir;  // the real folder wherever its name is at the moment
  std::thread swapper;
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
};

TEST_P(SwappedFolder, ReadNeverReturnsTheOutsideFile) {
  long inside = 0, leaked = 0;
  race([&](int) {
    auto r = read_workspace_file(root.string(), "sub/file.txt");
    if (r && *r == "OUTSIDE") ++leaked;
    if (r && *r == "inside") ++inside;
  });
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(inside, 0) << "no read went through at all";
}

TEST_P(SwappedFolder, WriteNeverReachesOutside) {
  long written = 0;
  race([&](int i) {
    const std::string n = std::to_string(i % 50);
    const std::string targets[] = {"sub/file.txt", "sub/new-" + n + ".txt", "sub/made-" + n + "/deeper/x.txt"};
    for (const std::string& rel : targets)
      if (write_workspace_file({root.string(), rel, "inside", std::nullopt})) ++written;
    // A merge reads the old page first: neither the read nor the rewrite may go outside.
    if (i % 7 == 0 && write_workspace_file({root.string(), "sub/file.txt", "<body>x</body>", "merge_html_body"}))
      ++written;
  });
  EXPECT_EQ(outside_names(), (std::vector<std::string>{"file.txt", "victim.txt"}));
  EXPECT_EQ(read_file(outside / "file.txt"), "OUTSIDE");
  EXPECT_GT(written, 0) << "no write went through at all";
}

TEST_P(SwappedFolder, DeleteNeverRemovesOutside) {
  long deleted = 0;
  race([&](int) {
    // The victim is planted in the real folder through its descriptor, wherever the folder is.
    UniqueFd planted(::openat(real_dir.get(), "victim.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    auto d = delete_workspace_file(root.string(), "sub/victim.txt");
    if (d && *d) ++deleted;
  });
  EXPECT_EQ(outside_names(), (std::vector<std::string>{"file.txt", "victim.txt"}));
  EXPECT_EQ(read_file(outside / "victim.txt"), "keep me");
  EXPECT_GT(deleted, 0) << "no delete went through at all";
}

INSTANTIATE_TEST_SUITE_P(LinkForms, SwappedFolder, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AbsoluteLink" : "RelativeLink"; });

// Answers openat2 with ENOSYS on the calling thread only, as a kernel before 5.6 or a container's
// system-call filter does.
bool refuse_openat2_on_this_thread() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(WithoutOpenat2, FileCommandsRefuseWithAClearMessage) {
  test::TempEnv env;
  const fs::path root = env.root() / "app";
  put_file(root / "a.txt", "kept");
  const std::string message =
      "This system's kernel cannot open a file strictly inside a folder (openat2, Linux 5.6 or later); "
      "Drelvaunt does not touch project files without it";
  std::vector<std::string> answers;
  bool filtered = false;
  std::thread([&] {
    filtered = refuse_openat2_on_this_thread();
    if (!filtered) return;
    auto r = read_workspace_file(root.string(), "a.txt");
    answers.push_back(r ? "read" : r.error());
    for (const char* rel : {"a.txt", "new/b.txt"}) {
      auto w = write_workspace_file({root.string(), rel, "changed", std::nullopt});
      answers.push_back(w ? "written" : w.error());
    }
    auto d = delete_workspace_file(root.string(), "a.txt");
    answers.push_back(d ? "deleted" : d.error());
  }).join();
  ASSERT_TRUE(filtered) << "could not install the system-call filter";
  EXPECT_EQ(answers, std::vector<std::string>(4, message));
  EXPECT_EQ(read_file(root / "a.txt"), "kept");
  EXPECT_EQ(test::names_in(root), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace qd
