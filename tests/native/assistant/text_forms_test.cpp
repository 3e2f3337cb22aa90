// The core helpers the assistant leans on: identifiers in their four text forms, and texts cut
// by characters or within a byte limit without splitting a character.
#include <gtest/gtest.h>

#include <string>

#include "core/text_cut.hpp"
#include "core/uuid.hpp"

namespace qd {
namespace {

TEST(UuidText, TheFourFormsAndNothingElse) {
  const UuidBytes expected{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                           0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"67e5504410b1426f9247bb680e5fe0c8", true},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", false},     // one digit short
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a", false},   // one too many
      {"67e5504410b1-426f-9247-bb680e5fe0c8-", false},    // hyphens out of place
      {"67e55044_10b1_426f_9247_bb680e5fe0c8", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", false},    // not a hex digit
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", false},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", false},   // unclosed brace
      {"(67e55044-10b1-426f-9247-bb680e5fe0c8)", false},
      {"{67e5504410b1426f9247bb680e5fe0c8}", false},     // braces hold the grouped form only
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", false},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", false},
      {"urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}", false},
      {"foo", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_uuid(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.text;
    if (parsed && c.accepted) {
      EXPECT_EQ(*parsed, expected) << c.text;
    }
  }
  // What the app makes reads back in the grouped form, whatever its version digits say.
  EXPECT_TRUE(parse_uuid(new_uuid_v4()));
  EXPECT_TRUE(parse_uuid("00000000-0000-0000-0000-000000000000"));
}

TEST(Utf8Cut, FirstCharactersCountCharactersNotBytes) {
  const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  struct Case {
    std::size_t count;
    std::string expected;
  } cases[] = {
      {0, ""},
      {1, "a"},
      {2, "a\xC3\xA9"},
      {3, "a\xC3\xA9\xE2\x82\xAC"},
      {4, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {5, mixed},
      {70, mixed},
  };
  for (const auto& c : cases) EXPECT_EQ(first_chars(mixed, c.count), c.expected) << c.count;
  EXPECT_EQ(first_chars("", 3), "");
}

TEST(Utf8Cut, PrefixWithinBytesEndsOnACharacter) {
  const std::string euros = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";  // three 3-byte characters
  struct Case {
    std::size_t max;
    std::size_t kept;
  } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {8, 6}, {9, 9}, {100, 9}};
  for (const auto& c : cases) EXPECT_EQ(prefix_within_bytes(euros, c.max).size(), c.kept) << c.max;
  EXPECT_EQ(prefix_within_bytes("abc", 2), "ab");
}

}  // namespace
}  // namespace qd
