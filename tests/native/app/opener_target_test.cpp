#include <gtest/gtest.h>

#include <string>

#include "app/manifest.hpp"

namespace qd::app {
namespace {

// What the open operation hands to the desktop opener: the pattern's three kinds of address,
// each with a word character after its prefix and at least one character more. Case counts,
// and a line end cannot be that one character.
TEST(OpenerTarget, FollowsThePattern) {
  struct Case {
    std::string target;
    bool allowed;
  };
  const Case cases[] = {
      {"https://a.example/", true},
      {"http://ab", true},
      {"mailto:someone@a.example", true},
      {"tel:+1", false},
      {"tel:12", true},
      {"https://a", false},
      {"https://", false},
      {"https://_x", true},
      {"https://-x", false},
      {"https://a\r", false},
      {"https://ab\r", true},
      {std::string("https://a\0", 10), true},
      {"HTTPS://a.example/", false},
      {"ftp://a.example/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {" https://a.example/", false},
      {"https:/a.example/", false},
      {"https://\xc3\xa9.example/", false},
      {"", false},
      {"https://a" + std::string(100000, 'b'), true},
      {std::string(100000, 'h'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 40));
    EXPECT_EQ(opener_target_allowed(c.target), c.allowed);
  }
  EXPECT_EQ(generate_context({}, {}).opener_allows("https://a.example/"), true);
}

}  // namespace
}  // namespace qd::app
