/*
 * Exercises PartFile, which collects bytes in a hidden temporary file inside a folder given by
 * descriptor and gives them their real name on commit. The tests create, write, then commit or
 * drop, and list the folder afterwards, so that a leftover or a name taken too early shows. A
 * refused commit reports the step it failed at. The last test covers current_umask, as the umask
 * also limits the mode of a committed file.
 */
#include "core/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_file;

class PartFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process, so the old one is kept and put back in TearDown;
    // otherwise later tests would create files under this one.
    old_umask_ = ::umask(027);
    folder_ = env_.root() / "dest";
    fs::create_directories(folder_);
    dir_ = UniqueFd(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_);
  }
  void TearDown() override { ::umask(old_umask_); }
  fs::perms mode_of(const std::string& name) const { return fs::status(folder_ / name).permissions() & fs::perms::all; }

  test::TempEnv env_;
  fs::path folder_;
  UniqueFd dir_;
  mode_t old_umask_ = 0;
};

TEST_F(PartFileTest, IsHiddenAndOwnerOnlyWhileWrittenThenTakesItsModeUnderItsName) {
  struct Case {
    mode_t mode;
    fs::perms expected;  // under the umask 027 of the fixture
  };
  // 027 takes write from the group and everything from others, so 0666 becomes 0640, while 0600
  // has none of those bits and stays.
  const Case cases[] = {{0600, fs::perms(0600)}, {0666, fs::perms(0640)}};
  for (const auto& c : cases) {
    // Clears the result of the round before, so that the listing below can hold the temporary file
    // alone.
    fs::remove(folder_ / "saved");
    auto part = PartFile::create(dir_.get());
    ASSERT_TRUE(part);
    ASSERT_EQ(part->write("first "), 0);
    ASSERT_EQ(part->write("second"), 0);
    EXPECT_EQ(part->size(), 12u);
    const std::string temp = part->temp_name();
    EXPECT_TRUE(temp.starts_with(".") && temp.ends_with(".part")) << temp;
    // Owner-only in both rounds: the wider mode of the second case may appear only with the
    // commit.
    EXPECT_EQ(mode_of(temp), fs::perms(0600));
    EXPECT_EQ(names_in(folder_), std::vector<std::string>{temp});

    ASSERT_TRUE(part->commit("saved", c.mode, PartFile::Existing::Replace));
    EXPECT_EQ(read_file(folder_ / "saved"), "first second");
    EXPECT_EQ(mode_of("saved"), c.expected) << std::oct << c.mode;
    EXPECT_EQ(names_in(folder_), std::vector<std::string>{"saved"});
    part = PartFile();  // a committed file is not removed with its object
    EXPECT_EQ(names_in(folder_), std::vector<std::string>{"saved"});
  }
}

TEST_F(PartFileTest, AnUncommittedFileIsRemoved) {
  struct Case {
    const char* name;
    // Takes the optional itself, so that a case can destroy the object, call it or assign over it.
    void (*end)(std::optional<PartFile>&);
  };
  const Case cases[] = {
      {"destroyed", [](std::optional<PartFile>& p) { p.reset(); }},
      {"discarded", [](std::optional<PartFile>& p) { p->discard(); }},
      {"moved over", [](std::optional<PartFile>& p) { *p = PartFile(); }},
  };
  for (const auto& c : cases) {
    std::optional<PartFile> part;
    auto made = PartFile::create(dir_.get());
    ASSERT_TRUE(made);
    // The moved-from object in made lives on to the end of the round, so the removal seen below
    // must come from the one in part.
    part.emplace(std::move(*made));
    ASSERT_EQ(part->write("bytes"), 0);
    c.end(part);
    EXPECT_TRUE(names_in(folder_).empty()) << c.name;
  }
}

// A refused Keep does not use up the part file: its bytes stay, and the same object can be
// committed under another name.
TEST_F(PartFileTest, KeepRefusesATakenNameAndLetsAnotherBeTried) {
  test::write_file(folder_ / "taken", "old");
  auto part = PartFile::create(dir_.get());
  ASSERT_TRUE(part);
  ASSERT_EQ(part->write("new"), 0);
  auto refused = part->commit("taken", 0600, PartFile::Existing::Keep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, ReplaceStep::Commit);
  EXPECT_EQ(refused.error().err, EEXIST);
  EXPECT_EQ(read_file(folder_ / "taken"), "old");
  ASSERT_TRUE(part->commit("free", 0600, PartFile::Existing::Keep));
  EXPECT_EQ(read_file(folder_ / "free"), "new");
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"free", "taken"}));
}

TEST_F(PartFileTest, ReplaceTakesTheNamesPlaceAndABadNameRemovesTheFile) {
  test::write_file(folder_ / "taken", "old");
  auto part = PartFile::create(dir_.get());
  ASSERT_TRUE(part);
  ASSERT_EQ(part->write("new"), 0);
  ASSERT_TRUE(part->commit("taken", 0600, PartFile::Existing::Replace));
  EXPECT_EQ(read_file(folder_ / "taken"), "new");

  // The commit takes a single name within the folder, so an empty one, ".." and one with a slash
  // fail at the Path step.
  for (const char* bad : {"", "..", "a/b"}) {
    auto other = PartFile::create(dir_.get());
    ASSERT_TRUE(other);
    auto r = other->commit(bad, 0600, PartFile::Existing::Replace);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().step, ReplaceStep::Path) << bad;
    // The object is replaced before the listing, which therefore shows that nothing stays behind
    // but not which step removed it.
    other = PartFile();
    EXPECT_EQ(names_in(folder_), std::vector<std::string>{"taken"}) << bad;
  }
}

TEST(CurrentUmask, ReadsTheMaskWithoutChangingIt) {
  const mode_t old = ::umask(0);
  for (mode_t m : {mode_t(022), mode_t(077), mode_t(0)}) {
    ::umask(m);
    // umask() can report the mask only by setting a new one, so a reader has to put it back. The
    // second call would see the wrong value if the first had not.
    EXPECT_EQ(current_umask(), m);
    EXPECT_EQ(current_umask(), m);
  }
  ::umask(old);
}

}  // namespace
}  // namespace qd
