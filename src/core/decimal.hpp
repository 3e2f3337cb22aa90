#pragma once
// Decimal numbers as the app's lock, lease and stat files write them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace qd {

// An optional "+", then digits only, within the type's range; none for anything else.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

}  // namespace qd
