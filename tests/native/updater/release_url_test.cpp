/*
 * Runs tables of text through the release host rule for URLs and through the reading and
 * comparison of versions. These are plain function calls on strings, with no fixture and no
 * server. The URL table passes its host explicitly, and a separate test covers the default host of
 * the build. The comparison table expects results that agree with the numbers the parsing table
 * gives.
 */
#include <gtest/gtest.h>

#include <string>

#include "updater/release_url.hpp"

namespace qd::updater {
namespace {

// Passed with each URL of the table, so the expectations hold whatever release host the build is
// set to.
constexpr const char* host = "releases.quelmaris.example";

TEST(ReleaseUrl, TextualRule) {
  struct Case {
    const char* url;
    bool trusted;
  };
  // The host may differ in case, end in dots and carry port 443, and white space around the URL is
  // ignored. The scheme must be lower-case "https", and a fragment or a user name refuses the URL.
  // The host is compared whole, so a subdomain fails, and so does the name continued by another
  // domain. Another URL inside the query is accepted.
  const Case cases[] = {
      {"https://releases.quelmaris.example/downloads/app.deb", true},
      {"https://releases.quelmaris.example", true},
      {"https://RELEASES.Quelmaris.EXAMPLE/x", true},
      {"https://releases.quelmaris.example./x", true},
      {"https://releases.quelmaris.example...:443/x", true},
      {"https://releases.quelmaris.example:443/x", true},
      {"  https://releases.quelmaris.example/x\n", true},
      {"https://releases.quelmaris.example/x?q=https://evil.example", true},
      {"https://releases.quelmaris.example/x#frag", false},
      {"#https://releases.quelmaris.example/x", false},
      {"https://user@releases.quelmaris.example/x", false},
      {"https://releases.quelmaris.example@evil.example/x", false},
      {"http://releases.quelmaris.example/x", false},
      {"HTTPS://releases.quelmaris.example/x", false},
      {"https:/releases.quelmaris.example/x", false},
      {"https://releases.quelmaris.example:8443/x", false},
      {"https://releases.quelmaris.example:/x", false},
      {"https://releases.quelmaris.example:443:443/x", false},
      {"https://[::1]:443/x", false},
      {"https://evil.example/x", false},
      {"https://releases.quelmaris.example.evil.example/x", false},
      {"https://sub.releases.quelmaris.example/x", false},
      {"https:///x", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_trusted_release_url(c.url, host), c.trusted) << c.url;
}

// Leaves out the host argument, which then falls back to release_host().
TEST(ReleaseUrl, BuildHostIsTheDefault) {
  EXPECT_TRUE(is_trusted_release_url("https://" + std::string(release_host()) + "/a"));
  EXPECT_FALSE(is_trusted_release_url("https://evil.example/a"));
}

TEST(ReleaseVersion, Parsing) {
  using V = std::vector<std::uint64_t>;
  struct Case {
    const char* text;
    V parts;
  };
  // Each part between dots gives its leading digits, or 0 without any: "10-beta.1" splits into
  // "10-beta" and "1" and reads as 10, 1. Only a lower-case "v" is stripped, so "V2" becomes 0. A
  // part above the 64-bit maximum also becomes 0 instead of being clamped, while the parts after
  // it are still read.
  const Case cases[] = {
      {"2.3.0", V{2, 3, 0}},
      {"v2.3.0", V{2, 3, 0}},
      {"vvv2.3", V{2, 3}},
      {"  v2.3.0  ", V{2, 3, 0}},
      {"V2.3.0", V{0, 3, 0}},
      {"2.3.0-beta", V{2, 3, 0}},
      {"10-beta.1", V{10, 1}},
      {"beta", V{0}},
      {"", V{0}},
      {"1..2", V{1, 0, 2}},
      {"18446744073709551615.1", V{18446744073709551615ULL, 1}},
      {"18446744073709551616.1", V{0, 1}},
      {"99999999999999999999999", V{0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_release_version(c.text), c.parts) << c.text;
}

TEST(ReleaseVersion, Comparison) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"2.10.0", "2.9.9", true},     {"2.9.9", "2.10.0", false}, {"v2.3.0", "2.3.0", false},
      {"2.3.0", "v2.3.0", false},    {"2.3", "2.3.0", false},    {"2.3.0", "2.3", false},
      {"2.3.0.1", "2.3", true},      {"2.3.0-beta", "2.3.0", false}, {"V9.0.0", "2.2.2", false},
      {"9.9.9", "2.2.2", true},      {"2.2.2", "2.2.2", false},  {"3", "2.99.99", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace qd::updater
