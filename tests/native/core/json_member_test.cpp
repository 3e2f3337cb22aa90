/*
 * Checks three ways of looking up a key in a JSON value that may not be an object. member gives a
 * pointer to the value found, text_member does so only for strings, and member_or_null gives a
 * JSON null where nothing is found, so that calls can be nested without checks in between.
 */
#include "core/json_member.hpp"

#include <gtest/gtest.h>

namespace qd {
namespace {

TEST(JsonMember, OnlyAnObjectsOwnMemberIsFound) {
  const json object = json::parse(R"({"url":"https://a.example/x","count":3,"none":null,"inner":{"url":7}})");
  struct Case {
    json value;
    const char* key;
    const json* want;  // nullptr: no member
  };
  // The const operator[] of the JSON library does not insert a missing key, so it may be used here
  // only for keys the object has.
  const Case cases[] = {
      {object, "url", &object["url"]},
      {object, "count", &object["count"]},
      {object, "none", &object["none"]},  // present though null
      {object, "missing", nullptr},
      {object, "URL", nullptr},           // keys are case-sensitive
      {json::array({"url"}), "url", nullptr},
      {json("url"), "url", nullptr},
      {json(nullptr), "url", nullptr},
      {json(5), "url", nullptr},
  };
  for (const auto& c : cases) {
    const json* got = member(c.value, c.key);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.value.dump() << " / " << c.key;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.value.dump() << " / " << c.key;
    // Each case holds its own copy of object, so the two pointers lead into different documents
    // and only the values can be compared.
    EXPECT_EQ(*got, *c.want) << c.value.dump() << " / " << c.key;
  }
  // The member itself, not a copy: callers keep pointers into the value they read.
  EXPECT_EQ(member(object, "inner"), &object["inner"]);
}

// A null, a value of another type and an absent key all give nullptr, so callers cannot tell them
// apart here.
TEST(JsonMember, TextMemberIsAStringOrNothing) {
  const json object = json::parse(R"({"s":"text","n":1,"b":true,"z":null,"a":["text"]})");
  ASSERT_NE(text_member(object, "s"), nullptr);
  EXPECT_EQ(*text_member(object, "s"), "text");
  for (const char* key : {"n", "b", "z", "a", "missing"}) EXPECT_EQ(text_member(object, key), nullptr) << key;
  EXPECT_EQ(text_member(json::array({"s"}), "s"), nullptr);
}

// The string under "flat" has no members, so the second step gives null just as for "gone".
TEST(JsonMember, MemberOrNullChainsThroughAnythingMissing) {
  const json document = json::parse(R"({"active":{"phase":"upload"},"flat":"x"})");
  EXPECT_EQ(member_or_null(member_or_null(document, "active"), "phase"), "upload");
  EXPECT_TRUE(member_or_null(member_or_null(document, "gone"), "phase").is_null());
  EXPECT_TRUE(member_or_null(member_or_null(document, "flat"), "phase").is_null());
  EXPECT_TRUE(member_or_null(json::array(), "phase").is_null());
}

}  // namespace
}  // namespace qd
