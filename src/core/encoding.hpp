#pragma once
// Text encodings of bytes that arrive from outside: hexadecimal digits, percent-escapes and
// Base64. One reading of each, so that two parts of the app never disagree on what a text means.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace qd {

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hex_digit_value(char c);
// Two lower-case hexadecimal digits per byte, the high half first: how a digest is written.
std::string encode_hex_lower(std::string_view bytes);

// "%XY" with two hexadecimal digits becomes the byte XY; everything else, a "%" without two
// digits after it included, is kept as it stands. The result may be any bytes, not only UTF-8.
std::string percent_decode(std::string_view text);

// What makes a text no strict Base64 (standard alphabet, padded to a multiple of four, nothing
// lenient). `offset` is the place of the fault in the text; `symbol` the byte found there.
enum class Base64Fault {
  Length,      // the length is no multiple of four (offset 0)
  Padding,     // a "=" before the padding at the end
  Symbol,      // a byte outside the alphabet: a blank, a line break, "-" or "_" of the URL form
  LastSymbol,  // the last symbol before the padding carries bits the bytes do not use
};
struct Base64Error {
  Base64Fault fault;
  std::size_t offset = 0;
  unsigned char symbol = 0;
};

// Room enough for what a text of this many characters decodes to.
constexpr std::size_t base64_decoded_capacity(std::size_t chars) { return chars / 4 * 3; }

// Decodes into `out`, which has room for base64_decoded_capacity(text.size()) bytes, and answers
// how many it wrote; the first fault from the start otherwise. Leftover bits in the last symbol
// are refused, so that every byte string has exactly one text.
// Every caller takes this one reading and words a fault its own way; trimming white space around
// a text is the caller's, as is a bound on the size of what it decodes.
std::expected<std::size_t, Base64Error> decode_base64_into(std::string_view text, char* out);
std::expected<std::string, Base64Error> decode_base64(std::string_view text);

// The one text decode_base64 reads back as `bytes`: standard alphabet, "=" padding.
std::string encode_base64(std::string_view bytes);

}  // namespace qd
