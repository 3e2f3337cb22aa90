#include "core/executable_lookup.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

class PathListSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"a", "b", "c", "d"}) fs::create_directories(root() / dir);
    put("a/tool", 0644);  // may not be run
    put("b/tool", 0755);
    put("c/tool", 0700);
    fs::create_directories(root() / "d/tool");  // a folder of that name
    put("b/real", 0755);
    fs::create_symlink(root() / "b/real", root() / "d/linked");
  }
  fs::path root() const { return env_.root() / "bin"; }
  std::string dir(const char* name) const { return (root() / name).string(); }
  void put(const char* relative, mode_t mode) {
    test::write_file(root() / relative, "#!/bin/sh\n");
    ::chmod((root() / relative).c_str(), mode);
  }
  test::TempEnv env_;
};

TEST_F(PathListSearch, MatchesInOrderSkippingWhatMayNotRun) {
  struct Case {
    std::string path_list;
    const char* name;
    PathMatches matches;
    std::vector<std::string> want;  // folder names under root()
    bool denied;
  };
  const Case cases[] = {
      {dir("a") + ":" + dir("b") + ":" + dir("c"), "tool", PathMatches::All, {"b", "c"}, true},
      {dir("a") + ":" + dir("b") + ":" + dir("c"), "tool", PathMatches::First, {"b"}, true},
      {dir("c") + ":" + dir("b") + ":" + dir("a"), "tool", PathMatches::First, {"c"}, false},  // stops before "a"
      {dir("a"), "tool", PathMatches::All, {}, true},
      {dir("d"), "tool", PathMatches::All, {}, false},  // a folder is no program, and not a denied one
      {dir("d"), "linked", PathMatches::All, {"d"}, false},  // a link is followed
      {"::" + dir("c") + ":", "tool", PathMatches::All, {"c"}, false},  // empty entries are skipped
      {"", "tool", PathMatches::All, {}, false},
      {dir("b"), "", PathMatches::All, {}, false},
      {dir("b"), "missing", PathMatches::All, {}, false},
  };
  for (const auto& c : cases) {
    const PathSearch got = search_path_list(c.path_list, c.name, c.matches);
    std::vector<fs::path> want;
    for (const auto& d : c.want) want.push_back(root() / d / c.name);
    EXPECT_EQ(got.found, want) << c.path_list << " / " << c.name;
    EXPECT_EQ(got.denied, c.denied) << c.path_list << " / " << c.name;
  }
}

TEST_F(PathListSearch, TheFolderIsKeptAsPathSpellsIt) {
  // Relative and unnormalised folders stay as they are written; a trailing "/" adds none.
  const PathSearch got = search_path_list(dir("a") + "/../b/", "tool", PathMatches::All);
  ASSERT_EQ(got.found.size(), 1u);
  EXPECT_EQ(got.found[0].string(), dir("a") + "/../b/tool");
}

}  // namespace
}  // namespace qd
