#include "core/utf8_text.hpp"
#include "workspace/text_util.hpp"

#include <gtest/gtest.h>

namespace qd {
namespace {

TEST(TextUtil, LowerCasingIsFullUnicodeAndLocaleFree) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"MERGE_HTML_BODY", "merge_html_body"},
      {"\u212A", "k"},                    // Kelvin sign
      {"\u00C4PFEL", "\u00E4pfel"},
      {"\u0130", "i\u0307"},              // expands to i + combining dot
      {"\u039F\u03A3", "\u03BF\u03C2"},   // final sigma
      {"\u03A3\u039F", "\u03C3\u03BF"},
      {"I", "i"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::unicode_lower(c.in), c.out) << c.in;
}

TEST(TextUtil, TrimAndLossy) {
  EXPECT_EQ(text::trim_whitespace("\u2003 \t x y \u00A0\n"), "x y");
  EXPECT_EQ(text::trim_whitespace("\u200B"), "\u200B");  // zero-width space is not white space
  EXPECT_EQ(utf8_lossy(std::string("a\xff" "b", 3)), "a\uFFFDb");
  EXPECT_EQ(utf8_lossy(std::string("\xE2\x82", 2)), "\uFFFD");  // one replacement per broken sequence
  EXPECT_EQ(utf8_lossy(std::string("\xED\xA0\x80", 3)), "\uFFFD\uFFFD\uFFFD");  // no surrogates
  EXPECT_TRUE(is_valid_utf8("h\u00E9llo"));
  EXPECT_FALSE(is_valid_utf8(std::string("\xC0\xAF", 2)));
}

}  // namespace
}  // namespace qd
