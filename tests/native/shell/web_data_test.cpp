/*
 * Puts a table of HOME and XDG values into a temporary environment and compares the folders that
 * web_data_folders gives for the name app with the expected pair. All three variables are set
 * again for each row, so no row depends on what the row before it left behind.
 */
#include "shell/web_data.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_env.hpp"

namespace qd::shell {
namespace {

namespace fs = std::filesystem;

// WebKit is given folders only when it can name them: absolute, and UTF-8 from end to end.
TEST(WebDataFolders, OnlyFoldersWebKitCanName) {
  test::TempEnv env;
  struct Case {
    const char* name;
    std::string home;
    std::optional<std::string> data_home;
    std::optional<std::string> cache_home;
    // Without a value the call as a whole must give none. A good data folder is dropped too when
    // the cache path holds the byte 0xC3 with no continuation byte after it.
    std::optional<WebDataFolders> expected;
  };
  const std::string root = env.root().string();
  const Case cases[] = {
      {"from the home folder", root + "/h", std::nullopt, std::nullopt,
       WebDataFolders{root + "/h/.local/share/app", root + "/h/.cache/app"}},
      {"from the XDG folders", root + "/h", root + "/d", root + "/c", WebDataFolders{root + "/d/app", root + "/c/app"}},
      {"a home not in UTF-8", root + "/h\xff", std::nullopt, std::nullopt, std::nullopt},
      {"a home not in UTF-8 under UTF-8 XDG folders", root + "/h\xff", root + "/d", root + "/c",
       WebDataFolders{root + "/d/app", root + "/c/app"}},
      {"only the cache folder not in UTF-8", root + "/h", root + "/d", root + "/c\xc3", std::nullopt},
      {"relative XDG folders are not taken", root + "/h", "d", "c",
       WebDataFolders{root + "/h/.local/share/app", root + "/h/.cache/app"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("HOME", c.home);
    env.set("XDG_DATA_HOME", c.data_home);
    env.set("XDG_CACHE_HOME", c.cache_home);
    const auto got = web_data_folders("app");
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    // The assertion above has matched both sides, so neither has folders to compare here.
    if (!got) continue;
    EXPECT_EQ(got->data, c.expected->data);
    EXPECT_EQ(got->cache, c.expected->cache);
  }
}

}  // namespace
}  // namespace qd::shell
