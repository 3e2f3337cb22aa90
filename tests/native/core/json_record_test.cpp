#include "core/json_record.hpp"

#include <gtest/gtest.h>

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
