/*
 * Turns bytes into hexadecimal and Base64 text, and reads hexadecimal digits, percent-escapes and
 * Base64 back, keeping no state between calls. Both Base64 directions go through a 32-bit integer:
 * the encoder cuts three bytes into four 6-bit symbols, the decoder shifts symbols in and takes a
 * byte out once eight bits are there. A Base64 fault ends the decoding and is returned as a value;
 * percent decoding cannot fail.
 */
#include "core/encoding.hpp"

#include <cstdint>

namespace qd {

namespace {

constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::unexpected<Base64Error> base64_fault(Base64Fault fault, std::size_t offset, unsigned char symbol = 0) {
  return std::unexpected(Base64Error{fault, offset, symbol});
}

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string encode_hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // A plain char may be negative from 0x80 up, and its shifted value would then index before the
    // table.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" passes with i + 2 = 2 below size 3 and gives 4 *
    // 16 + 1 = 65, "A", while "%4" is copied as it stands.
    const int high = text[i] == '%' && i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit_value(text[i + 2]) : -1;
    if (low < 0) {
      out += text[i];
      continue;
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::expected<std::size_t, Base64Error> decode_base64_into(std::string_view text, char* out) {
  if (text.size() % 4 != 0) return base64_fault(Base64Fault::Length, 0);
  std::size_t padding = 0;
  // At most two "=" count as padding, so in "A===" the loop still meets the one at offset 1 and
  // reports it as Padding.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_end = text.size() - padding;
  std::size_t written = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int v = base64_symbol_value(c);
    if (v < 0) return base64_fault(c == '=' ? Base64Fault::Padding : Base64Fault::Symbol, i, c);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[written++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // "QQ==" leaves four zero bits after its one byte and passes; "QR==" would give the same byte
  // but leaves 0001, so it is refused at offset 1.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return base64_fault(Base64Fault::LastSymbol, data_end - 1, static_cast<unsigned char>(text[data_end - 1]));
  return written;
}

std::expected<std::string, Base64Error> decode_base64(std::string_view text) {
  // For a length that is no multiple of four this rounds down, which is harmless because the
  // decoder refuses such a text before it writes.
  std::string out(base64_decoded_capacity(text.size()), '\0');
  auto written = decode_base64_into(text, out.data());
  if (!written) return std::unexpected(written.error());
  out.resize(*written);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += base64_alphabet[(n >> 18) & 63];
    out += base64_alphabet[(n >> 12) & 63];
    out += base64_alphabet[(n >> 6) & 63];
    out += base64_alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes stay zero, which gives the zero leftover bits the decoder insists on: "A"
    // becomes "QQ==".
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += base64_alphabet[(n >> 18) & 63];
    out += base64_alphabet[(n >> 12) & 63];
    out += rest == 2 ? base64_alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace qd
