#include "core/yaml_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qd {
namespace {

std::string mapping_of(std::size_t keys, const std::string& indent = "") {
  std::string text;
  for (std::size_t i = 0; i < keys; ++i) text += indent + "key" + std::to_string(i) + ": v\n";
  return text;
}

// A file of many keys is read on every status call: finding a key given twice must cost a few
// comparisons per key, not one per pair of keys, at the top and in a nested mapping alike.
TEST(ConfigKeys, TheDuplicateCheckStaysLinearInTheKeys) {
  constexpr std::size_t keys = 20000;
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  } cases[] = {
      {"top level", mapping_of(keys), true},
      {"nested", "outer:\n" + mapping_of(keys, "  "), true},
      {"last key repeats the first", mapping_of(keys) + "key0: again\n", false},
      {"quoted repeat of a plain key", mapping_of(keys) + "\"key1\": again\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t before = config_key_comparisons();
    auto root = parse_v4_config(c.text);
    const std::uint64_t made = config_key_comparisons() - before;
    EXPECT_EQ(root.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(root.error(), "V4 config is invalid YAML; it was not changed");
    }
    EXPECT_LE(made, 4 * (keys + 2)) << made << " comparisons for " << keys << " keys";
  }
}

}  // namespace
}  // namespace qd
