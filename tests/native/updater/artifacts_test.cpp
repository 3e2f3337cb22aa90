/*
 * Runs persist_artifact and find_artifact on a real folder below a temporary root, checking file
 * names, sidecars, the sweep by age, the byte budget and which paths a lookup accepts. Tests plant
 * files, folders or links in the area by hand, then store or look up and compare the exact error
 * text. Budget and age limit go in with each store, so one test can shrink them without touching
 * another.
 */
#include "updater/artifacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace qd::updater {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::set_age;
using test::write_file;
using namespace std::chrono_literals;

// 2 GiB. Tests that are not about space pass it so that the quota cannot be what refuses them.
constexpr std::uint64_t budget = 2147483648;
// Seven days of 86,400 seconds. The age tests repeat the number as a plain integer because set_age
// takes one.
constexpr auto week = std::chrono::seconds(604800);

class Artifacts : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests write into the area and ask for its canonical path before or after a store, and both
    // need the folder to exist.
    fs::create_directories(area());
  }
  fs::path area() const { return env_.root() / "runtime/updates"; }

  test::TempEnv env_;
};

TEST_F(Artifacts, StoresTheFileAndItsSidecarAndFindsThemAgain) {
  const std::string identity = std::string(64, 'a') + "\nc2lnbmF0dXJl\n";
  auto stored = persist_artifact("updates", "AppImage", "installer bytes", identity, budget, week);
  ASSERT_TRUE(stored) << stored.error();
  // The store answers with a resolved path, so the expected folder is resolved as well; a
  // temporary root reached through a link would otherwise compare unequal.
  EXPECT_EQ(stored->parent_path(), fs::canonical(area()));
  EXPECT_TRUE(std::regex_match(stored->filename().string(), std::regex("[0-9a-f]{32}\\.AppImage")));
  EXPECT_EQ(read_file(*stored), "installer bytes");
  fs::path sidecar = artifact_sidecar_path(*stored);
  EXPECT_EQ(sidecar.filename().string(), stored->filename().string() + ".sha256");
  EXPECT_EQ(read_file(sidecar), identity);
  EXPECT_FALSE(fs::exists(env_.root() / "runtime/.updates.lock"));

  auto found = find_artifact(*stored, "updates");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, *stored);
  // The sidecar is a regular file in the area, so a lookup by its own path finds it like the
  // artifact.
  EXPECT_EQ(find_artifact(sidecar, "updates"), sidecar);
}

TEST_F(Artifacts, ContractAndExtensionRules) {
  // Each row breaks one rule and keeps the others: empty data, a budget of zero, an area name of
  // punctuation only. All share one error text.
  for (auto [area_name, data, bytes] : {std::tuple<std::string, std::string, std::uint64_t>{"updates", "", budget},
                                        {"updates", "x", 0},
                                        {"!!!", "x", budget}}) {
    auto r = persist_artifact(area_name, "bin", data, "id", bytes, week);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Drelvaunt persistent artifact contract is invalid");
  }
  EXPECT_TRUE(fs::is_empty(area()));

  // Punctuation is dropped and the rest is cut at 12 characters, so the twenty letters a to t end
  // at l.
  struct Case {
    std::string extension, expected;
  } cases[] = {
      {"tar-gz", "targz"},
      {"a.b", "ab"},
      {"abcdefghijklmnopqrst", "abcdefghijkl"},
      {"update", "update"},
      {"---", ""},
  };
  for (const auto& c : cases) {
    auto r = persist_artifact("updates", c.extension, "data", "id", budget, week);
    ASSERT_TRUE(r) << r.error();
    std::string name = r->filename().string();
    // With nothing left of the extension the name has no dot at all, while its sidecar has two
    // before sha256.
    if (c.expected.empty()) {
      EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{32}"))) << name;
      EXPECT_EQ(artifact_sidecar_path(*r).filename().string(), name + "..sha256");
    } else {
      // Offset 33 skips the 32 hex digits and the dot.
      EXPECT_EQ(name.substr(33), c.expected);
    }
    EXPECT_EQ(read_file(artifact_sidecar_path(*r)), "id");
  }
}

TEST_F(Artifacts, ExpiredFilesAreSweptAndTheRestCount) {
  write_file(area() / "kept.bin", std::string(100, 'k'));
  // The margin leaves the test five seconds to reach its store before this file would expire too.
  set_age(area() / "kept.bin", 604800 - 5);
  write_file(area() / "expired.bin", std::string(100, 'e'));
  set_age(area() / "expired.bin", 604800 + 5);

  // 100 kept + 6 new bytes fit a budget of 106, but not of 105.
  auto r = persist_artifact("updates", "bin", "four", "id", 105, week);
  // The 6 new bytes are 4 of data and 2 of identity, so the sidecar counts as well. If expired.bin
  // still counted, the sum would be 206 and the budget of 106 below would fail too.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Drelvaunt persistent artifact quota is exhausted");
  EXPECT_FALSE(fs::exists(area() / "expired.bin"));  // swept before the budget check, stays swept
  EXPECT_TRUE(fs::exists(area() / "kept.bin"));

  r = persist_artifact("updates", "bin", "four", "id", 106, week);
  ASSERT_TRUE(r) << r.error();

  // Once swept, a stored path is no longer found.
  set_age(*r, 604800 + 5);
  // The sweep runs inside a store, so this one is made for its side effect of removing the file
  // aged above.
  ASSERT_TRUE(persist_artifact("updates", "bin", "x", "y", budget, week));
  auto gone = find_artifact(*r, "updates");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Drelvaunt runtime artifact does not exist");
}

TEST_F(Artifacts, AFullAreaRefusesWithoutDeletingAnything) {
  int fd = ::open((area() / "big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The file's length has to be what the store adds up: by disk blocks this one would weigh next
  // to nothing and the store would go through.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(budget)), 0);  // sparse: no real disk used
  ::close(fd);
  auto r = persist_artifact("updates", "bin", "x", "", budget, week);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Drelvaunt persistent artifact quota is exhausted");
  EXPECT_EQ(fs::file_size(area() / "big.bin"), budget);
  // A single entry shows that the refused store left neither a partial file nor a sidecar.
  EXPECT_EQ(std::distance(fs::directory_iterator(area()), fs::directory_iterator()), 1);
}

TEST_F(Artifacts, UnsafeEntriesBlockEveryStore) {
  for (int i = 0; i < 2; ++i) {
    // Each pass starts from an empty area, so the link is judged without the folder of the first
    // pass.
    fs::remove_all(area());
    fs::create_directories(area());
    if (i == 0) fs::create_directories(area() / "folder");
    else fs::create_symlink("/etc/hostname", area() / "link");
    auto r = persist_artifact("updates", "bin", "x", "y", budget, week);
    ASSERT_FALSE(r);
    // An entry that is not a plain file stops the store; it is not just left out of the sum.
    EXPECT_EQ(r.error(), "Drelvaunt persistent area contains an unsafe entry");
  }
}

TEST_F(Artifacts, LookupsStayInsideTheArea) {
  auto stored = persist_artifact("updates", "bin", "real", "id", budget, week);
  ASSERT_TRUE(stored);
  fs::path outside = env_.root() / "outside.bin";
  write_file(outside, "outside");
  // The links come after the store, because a store refuses an area that holds one.
  fs::create_symlink(outside, area() / "to-outside");
  fs::create_symlink(*stored, area() / "to-artifact");

  // A lookup follows the link and answers with its target, which is what has to lie inside the
  // area.
  EXPECT_EQ(find_artifact(area() / "to-artifact", "updates"), *stored);
  // The area's own path gets past the check for being inside and fails on its kind, while a link
  // to an outside file gets the same answer as the outside file itself.
  struct Case {
    fs::path path;
    std::string area, message;
  } cases[] = {
      {area() / "to-outside", "updates", "Drelvaunt runtime artifact is outside its private managed root"},
      {outside, "updates", "Drelvaunt runtime artifact is outside its private managed root"},
      {area() / "missing.bin", "updates", "Drelvaunt runtime artifact does not exist"},
      {area(), "updates", "Drelvaunt runtime artifact must be a regular file"},
      {*stored, "no-such-area", "Drelvaunt runtime artifact area does not exist"},
  };
  for (const auto& c : cases) {
    auto r = find_artifact(c.path, c.area);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.message) << c.path;
  }
}

TEST_F(Artifacts, ConcurrentStoresShareOneBudget) {
  // Each store needs 150 bytes; a budget of 1000 holds exactly six of them, however they race.
  std::atomic<int> stored{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&] {
      auto r = persist_artifact("updates", "bin", std::string(140, 'd'), std::string(10, 'i'), 1000, week);
      if (r) ++stored;
      else if (r.error() == "Drelvaunt persistent artifact quota is exhausted") ++refused;
    });
  for (auto& t : threads) t.join();
  // Six stores take 900 bytes and a seventh would make 1050. Stores that measured the area at the
  // same moment could each see room and go over.
  EXPECT_EQ(stored.load(), 6);
  EXPECT_EQ(refused.load(), 4);
}

}  // namespace
}  // namespace qd::updater
