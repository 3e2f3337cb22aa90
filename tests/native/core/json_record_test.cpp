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

}  // namespace
}  // namespace qd
