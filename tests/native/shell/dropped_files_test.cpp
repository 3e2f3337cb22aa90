/*
 * Checks that file URIs with no host or localhost become paths, with escapes decoded to raw bytes
 * even where these are not UTF-8, and other entries are dropped.
 */
#include "shell/dropped_files.hpp"

#include <gtest/gtest.h>

namespace qd::shell {
namespace {

TEST(DroppedFiles, LocalFileUrisBecomePaths) {
  EXPECT_EQ(local_paths_from_uris({"file:///home/u/a%20b.png", "https://example.invalid/x.png",
                                   "file://localhost/tmp/c.mp4", "file://elsewhere/tmp/d", "not a uri",
                                   "file:///tmp/%FF%FE.bin"}),
            (std::vector<std::string>{"/home/u/a b.png", "/tmp/c.mp4", "/tmp/\xff\xfe.bin"}));
  EXPECT_TRUE(local_paths_from_uris({}).empty());
}

}  // namespace
}  // namespace qd::shell
