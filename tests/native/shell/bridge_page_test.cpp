// The script the bridge gives each app page: packed from its own file, and filled in to the very
// bytes the pages have been given all along.
#include "shell/bridge_internal.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "support/files.hpp"

namespace qd::shell {
namespace {

TEST(BridgePage, PackedAsTheFileHoldsIt) {
  const std::string file = test::read_file(test::tests_dir().parent_path() / "src" / "shell" / "bridge_page.js");
  ASSERT_FALSE(file.empty()) << "bridge_page.js not found beside the tests";
  EXPECT_EQ(std::string(bridge_page_script), file);
}

TEST(BridgePage, FilledScriptKeepsItsBytes) {
  // SHA-256 of the script the pages were given while it was written out in the C++ source: a
  // change to any byte of it, or to what is filled in, shows here.
  struct Case {
    const char* token;
    const char* sha256;
  };
  const Case cases[] = {
      {"00000000-0000-4000-8000-000000000000", "77be07c2a9ebb9536f6825dae388bd10916ffc28bfa8c778b67935d161f62f60"},
      {"3f2b8c1e-9d4a-4e7b-a1c2-5d6e7f8a9b0c", "d63d1e88e514c921edeb7d9827149f731e5253ba03bcffdbba57f03b3b83dab8"},
      // A token is put in as it is, even one that looks like a mark.
      {"$sketchChars$", "1a4cf15de355390c6018a112e79d0fb9287d34f5d326f2fd609f9311043817b2"},
      {"", "f9592fd1a6b77cd341a4f0d50d2236ee79427b8c8fb9e8a0c4dc07e98126e8f8"},
  };
  for (const Case& c : cases) {
    const std::string shim = page_shim(c.token);
    g_autofree char* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256,
                                                          reinterpret_cast<const guchar*>(shim.data()), shim.size());
    EXPECT_STREQ(digest, c.sha256) << "token \"" << c.token << "\"";
  }
}

}  // namespace
}  // namespace qd::shell
