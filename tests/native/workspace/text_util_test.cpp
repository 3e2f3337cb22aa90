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

TEST(TextUtil, Lossy) {
  EXPECT_EQ(utf8_lossy(std::string("a\xff" "b", 3)), "a\uFFFDb");
  EXPECT_EQ(utf8_lossy(std::string("\xE2\x82", 2)), "\uFFFD");  // one replacement per broken sequence
  EXPECT_EQ(utf8_lossy(std::string("\xED\xA0\x80", 3)), "\uFFFD\uFFFD\uFFFD");  // no surrogates
  EXPECT_TRUE(is_valid_utf8("h\u00E9llo"));
  EXPECT_FALSE(is_valid_utf8(std::string("\xC0\xAF", 2)));
}

// The one decoder the lower-casing and the checks share: a code point and its length, or 0.
TEST(TextUtil, DecodesOneCharacterAtATime) {
  const struct {
    std::string bytes;
    std::size_t len;
    char32_t cp;
  } cases[] = {
      {"A", 1, U'A'},
      {"\u00E9x", 2, 0xE9},
      {"\u20AC", 3, 0x20AC},
      {"\U0001F600", 4, 0x1F600},
      {std::string("\xC0\xAF", 2), 0, 0},      // overlong
      {std::string("\xED\xA0\x80", 3), 0, 0},  // a surrogate
      {std::string("\xE2\x82", 2), 0, 0},      // cut short
      {std::string("\xF4\x90\x80\x80", 4), 0, 0},  // past U+10FFFF
      {std::string("\x80", 1), 0, 0},          // a stray continuation byte
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(decode_utf8_at(c.bytes, 0, cp), c.len) << c.bytes;
    if (c.len) {
      EXPECT_EQ(cp, c.cp) << c.bytes;
    }
  }
}

}  // namespace
}  // namespace qd
