/*
 * Makes random UUIDs as text through libuuid and reads UUID text back into 16 bytes. The parser
 * tells the accepted forms apart by length, strips any wrapping, and leaves digits and hyphens to
 * one shared helper.
 */
#include "core/uuid.hpp"

#include <uuid/uuid.h>

#include <cstddef>

#include "core/encoding.hpp"

namespace qd {

std::string new_uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  // Room for 36 characters and the terminating null.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string new_uuid_v4_hex() {
  uuid_t id;
  uuid_generate_random(id);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char byte : id) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xf]);
  }
  return out;
}

namespace {

// 32 digits, with hyphens exactly where the grouped form puts them when `grouped`.
std::optional<UuidBytes> parse_digits(std::string_view s, bool grouped) {
  UuidBytes out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Hyphens skip the digit count, so `digit` rather than `i` picks the output byte.
    if (grouped && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_digit_value(s[i]);
    if (v < 0 || digit >= 32) return std::nullopt;
    // An even digit sets the high half, the next fills the low: "a7" gives 0xA0, then 0xA7.
    out[digit / 2] = static_cast<std::uint8_t>(digit % 2 == 0 ? v << 4 : out[digit / 2] | v);
    ++digit;
  }
  if (digit != 32) return std::nullopt;
  return out;
}

}  // namespace

std::optional<UuidBytes> parse_uuid(std::string_view text) {
  constexpr std::string_view urn = "urn:uuid:";
  switch (text.size()) {
    case 32: return parse_digits(text, false);
    case 36: return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    case 45:
      // The prefix must match in lower case; its 9 characters leave 36 for the groups.
      if (!text.starts_with(urn)) return std::nullopt;
      return parse_digits(text.substr(urn.size()), true);
    default: return std::nullopt;
  }
}

}  // namespace qd
