/*
 * Validates, decodes and repairs UTF-8 held in byte strings. A single scanner judges the sequence
 * at an index, and the decoder, the validity check and the lossy copy all rest on it, so they
 * agree on what counts as valid.
 */
#include "core/utf8_text.hpp"

#include <cstddef>
#include <cstdint>

namespace qd {

namespace {

// Length of the valid sequence starting at i, or 0 with `consumed` set to the length of the
// maximal invalid subpart to replace.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& consumed) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  consumed = 1;
  if (c < 0x80) return 1;
  std::size_t need = 0;
  // Only the second byte's range varies: E0 and F0 raise its floor to bar overlong forms, ED
  // lowers its ceiling to bar surrogates, F4 to bar values above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const std::uint8_t cc = b(i + k);
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return 0;
    // Counts accepted bytes only: E2 82 41 fails with 2 consumed, so 41 is read again as a letter.
    consumed = k + 1;
  }
  return need + 1;
}

}  // namespace

// `at` must lie inside `bytes`; `code_point` is left untouched when 0 is returned.
std::size_t decode_utf8_at(std::string_view bytes, std::size_t at, char32_t& code_point) {
  std::size_t consumed = 0;
  const std::size_t n = valid_sequence(bytes, at, consumed);
  if (n == 0) return 0;
  const auto c = static_cast<std::uint8_t>(bytes[at]);
  // E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(bytes[at + k]) & 0x3F);
  code_point = cp;
  return n;
}

bool has_ascii_control(std::string_view bytes) {
  // Unsigned, since a signed char would put bytes from 0x80 up below 0x20.
  for (unsigned char c : bytes)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed = 0;
    const std::size_t n = valid_sequence(bytes, i, consumed);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed = 0;
    const std::size_t n = valid_sequence(bytes, i, consumed);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // At least 1 even on failure, so the loop always advances.
      i += consumed;
    }
  }
  return out;
}

}  // namespace qd
