// Which file the local-file scheme serves: only one the shell allowed, and only that very file,
// even while a folder on its path is swapped for a link to somewhere else.
#include "shell/asset_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace qd::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::put_file;

std::string content_of(const AssetFile& f) {
  std::string out(f.size, '\0');
  const ssize_t n = ::pread(f.fd.get(), out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

struct AssetOpen : ::testing::Test {
  void SetUp() override {
    base = fs::canonical(env.root());
    put_file(base / "media" / "pic.png", "allowed picture");
    put_file(base / "secret" / "pic.png", "SECRET");
    put_file(base / "secret" / "key.txt", "SECRET");
  }
  std::function<bool(const std::string&)> allowed_set() {
    return [this](const std::string& p) { return allowed.contains(p); };
  }
  test::TempEnv env;
  fs::path base;
  std::set<std::string> allowed;
};

TEST_F(AssetOpen, OnlyAllowedRegularFilesAreOpened) {
  allowed = {(base / "media" / "pic.png").string(), (base / "media" / "swapped.png").string(),
             (base / "media" / "pipe").string(), (base / "media").string(), "relative/pic.png"};
  fs::create_symlink(base / "secret" / "key.txt", base / "media" / "swapped.png");
  ASSERT_EQ(::mkfifo((base / "media" / "pipe").c_str(), 0644), 0);
  fs::create_symlink(base / "media", base / "alias");

  auto ok = open_allowed_asset((base / "media" / "pic.png").string(), allowed_set());
  ASSERT_TRUE(ok);
  EXPECT_EQ(content_of(*ok), "allowed picture");
  EXPECT_EQ(ok->path, (base / "media" / "pic.png").string());
  // A path through a link is matched by where it leads, and served from there.
  auto via_alias = open_allowed_asset((base / "alias" / "pic.png").string(), allowed_set());
  ASSERT_TRUE(via_alias);
  EXPECT_EQ(content_of(*via_alias), "allowed picture");

  const struct {
    std::string path;
    AssetRefusal refusal;
  } refused[] = {
      {(base / "secret" / "key.txt").string(), AssetRefusal::Forbidden},
      {(base / "media" / "other.png").string(), AssetRefusal::Forbidden},
      // The allowed name is now a link elsewhere: its destination is not what was allowed.
      {(base / "media" / "swapped.png").string(), AssetRefusal::Forbidden},
      {(base / "media" / "pipe").string(), AssetRefusal::NotFound},
      {(base / "media").string(), AssetRefusal::NotFound},
      {"relative/pic.png", AssetRefusal::NotFound},
      {"", AssetRefusal::NotFound},
  };
  auto done = std::async(std::launch::async, [&] {
    std::vector<std::string> wrong;
    for (const auto& c : refused) {
      auto r = open_allowed_asset(c.path, allowed_set());
      if (r || r.error() != c.refusal) wrong.push_back(c.path);
    }
    return wrong;
  });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "a FIFO held the open";
  EXPECT_EQ(done.get(), std::vector<std::string>{});
}

// The allowed picture's folder and a link to the secret folder trade names as fast as a thread
// can make them, while the picture is opened again and again.
TEST_F(AssetOpen, ASwappedFolderNeverServesAnotherFile) {
  allowed = {(base / "media" / "pic.png").string()};
  fs::create_symlink(base / "secret", base / "decoy");
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string a = (base / "media").string(), b = (base / "decoy").string();
    while (!stop)
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
  });
  long served = 0, leaked = 0;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    auto r = open_allowed_asset((base / "media" / "pic.png").string(), allowed_set());
    if (!r) continue;
    const std::string got = content_of(*r);
    if (got == "allowed picture") ++served;
    else ++leaked;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(served, 0) << "the picture was never served";
  EXPECT_GT(swaps.load(), 100) << "the folder was hardly swapped; the race proves nothing";
}

}  // namespace
}  // namespace qd::shell
