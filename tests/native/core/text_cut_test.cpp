#include "core/text_cut.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qd {
namespace {

// "é" is two bytes, "€" three, "😀" four.
TEST(TextCut, FirstCharsCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string want;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 9, "abc"},
      {"\xc3\xa9t\xc3\xa9", 2, "\xc3\xa9t"},
      {"\xe2\x82\xac\xe2\x82\xac", 1, "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80x", 1, "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_chars(c.text, c.count), c.want) << c.text << " / " << c.count;
}

TEST(TextCut, PrefixWithinBytesEndsWhereACharacterEnds) {
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string want;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"a\xe2\x82\xac", 1, "a"},
      {"a\xe2\x82\xac", 2, "a"},
      {"a\xe2\x82\xac", 3, "a"},
      {"a\xe2\x82\xac", 4, "a\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 7, "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prefix_within_bytes(c.text, c.max_bytes), c.want) << c.text << " / " << c.max_bytes;
}

// A text and what a trim leaves of it.
struct TrimCase {
  std::string text;
  std::string want;
};

TEST(TextCut, TrimTakesUnicodeWhiteSpaceOnly) {
  const TrimCase cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},          // no-break space, ideographic space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},      // a zero-width space is no white space
      {"x\xe2\x80\xa8\xe2\x80\xa9", "x"},      // line and paragraph separators
      {"\xc2\x85" "a\xc2\x85", "a"},           // next line
      {"\u2003 \t x y \u00A0\n", "x y"},        // an em space and a tab lead
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},         // a zero-width space alone stays
      {"\xe1\x9a\x80\xe2\x80\xafq\xe2\x81\x9f", "q"},  // ogham space, narrow no-break space, medium math space
      {std::string("\xa0x\xc2", 3), std::string("\xa0x\xc2", 3)},  // stray and cut bytes are no white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.want) << c.text;
}

// A terminal's folder keeps any other white space: a name may end in a no-break space.
TEST(TextCut, TrimBlanksTakesTheSixAsciiBlanksOnly) {
  const TrimCase cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"\t/tmp/a b \n", "/tmp/a b"},
      {"\xc2\xa0/tmp/x\xc2\xa0", "\xc2\xa0/tmp/x\xc2\xa0"},  // no-break spaces stay
      {"x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_blanks(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace qd
