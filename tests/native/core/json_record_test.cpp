#include "core/json_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qd {
namespace {

TEST(JsonRecord, StrictParseRefusesDuplicateKeysAtAnyDepth) {
  EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"a":2}})"));
  auto dup = parse_json_strict(R"({"a":1,"b":{"c":2,"c":3}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate key `c`");
  // Same key in sibling objects is fine.
  EXPECT_TRUE(parse_json_strict(R"([{"k":1},{"k":2}])"));
  EXPECT_FALSE(parse_json_strict("{"));
}

// The three readers share the depth limit; the ordered one keeps the written order, and the
// bounded one leaves duplicates to its caller, to whom it shows the top-level keys.
TEST(JsonRecord, TheStrictReadersShareTheDepthLimit) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::vector<std::string> top_keys;
  auto keep = [&](const std::string& k) { top_keys.push_back(k); };
  for (std::size_t depth : {kMaxJsonDepth, kMaxJsonDepth + 1}) {
    SCOPED_TRACE(depth);
    const bool fits = depth <= kMaxJsonDepth;
    EXPECT_EQ(parse_json_strict(nested(depth)).has_value(), fits);
    EXPECT_EQ(parse_ordered_json_strict(nested(depth)).has_value(), fits);
    EXPECT_EQ(parse_json_bounded(nested(depth), keep).has_value(), fits);
  }

  auto ordered = parse_ordered_json_strict(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(ordered) << ordered.error();
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":{"y":2,"b":3}})");
  auto twice = parse_ordered_json_strict(R"({"z":1,"a":{"y":2,"y":3}})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "duplicate key `y`");

  top_keys.clear();
  auto bounded = parse_json_bounded(R"({"a":1,"b":{"c":2,"c":3},"a":4})", keep);
  ASSERT_TRUE(bounded) << bounded.error();
  EXPECT_EQ(bounded->dump(), R"({"a":4,"b":{"c":3}})") << "a later value replaces an earlier one";
  EXPECT_EQ(top_keys, (std::vector<std::string>{"a", "b", "a"}));
}

TEST(JsonRecord, ReaderNamesTheKey) {
  auto v = *parse_json_strict(R"({"name":"x","ratio":0.62,"count":"3","opt":null})");
  RecordReader r(v, "Thing");
  EXPECT_EQ(*r.text("name"), "x");
  EXPECT_EQ(r.text("missing").error(), "missing field `missing`");
  EXPECT_EQ(r.uint("count").error(), "invalid type: string \"3\", expected u64 at `count`");
  EXPECT_FALSE(r.opt_text("opt")->has_value());
  EXPECT_FALSE(r.opt_text("absent")->has_value());
  // Floats keep their short form on the way out.
  EXPECT_EQ(json(*r.number("ratio")).dump(), "0.62");
  RecordReader not_object(json::array(), "Thing");
  EXPECT_FALSE(not_object.check_object());
}

// A stored list of records: each element through the record's own reader, and a failure that
// says where in the list it lies only when the list is named.
TEST(JsonRecord, ArraysDecodeEachElementAndPlaceTheFailure) {
  const auto decode_word = [](const json& v) -> Result<std::string> {
    TRY(std::string text, decode_text(v));
    if (text.empty()) return fail("empty word");
    return text;
  };
  struct Case {
    const char* value;
    const char* key;
    std::vector<std::string> words;
    std::string message;  // empty: decodes to `words`
  };
  const Case cases[] = {
      {R"([])", "", {}, ""},
      {R"(["a","b"])", "", {"a", "b"}, ""},
      {R"(["a","b"])", "panes", {"a", "b"}, ""},
      {R"({"a":1})", "", {}, "invalid type: map, expected a sequence"},
      {R"(null)", "", {}, "invalid type: null, expected a sequence"},
      {R"("a")", "panes", {}, "invalid type: string \"a\", expected a sequence at `panes`"},
      {R"(["a",3])", "", {}, "invalid type: integer `3`, expected a string"},
      {R"(["a",3])", "panes", {}, "invalid type: integer `3`, expected a string at `panes[1]`"},
      {R"(["a","",7])", "panes", {}, "empty word at `panes[1]`"},  // the first failure from the start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " key " + c.key);
    auto got = decode_array<std::string>(*parse_json_strict(c.value), decode_word, c.key);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.words);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.message);
    }
  }
}

}  // namespace
}  // namespace qd
