#include "pty/utf8_stream.hpp"

#include <cstdint>

namespace qd::pty_detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the character a lead byte starts, or 0 when it cannot start one.
int sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// The allowed range of the byte right after a lead byte; it excludes overlong forms, surrogates
// and code points above U+10FFFF.
bool second_byte_ok(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

}  // namespace

std::string decode_lossy(std::string_view bytes, bool keep_tail, std::size_t* tail_len) {
  std::string out;
  out.reserve(bytes.size());
  if (tail_len) *tail_len = 0;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // Copy runs of ASCII in one go; they are nearly all of a terminal's output.
    std::size_t run = i;
    while (run < n && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    if (run > i) {
      out.append(bytes.substr(i, run - i));
      i = run;
      continue;
    }
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const int len = sequence_length(lead);
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int have = 1;
    bool broken = false;
    while (have < len && j < n) {
      const auto b = static_cast<unsigned char>(bytes[j]);
      const bool ok = have == 1 ? second_byte_ok(lead, b) : (b >= 0x80 && b <= 0xBF);
      if (!ok) {
        broken = true;
        break;
      }
      ++j;
      ++have;
    }
    if (have == len) {
      out.append(bytes.substr(i, j - i));
      i = j;
      continue;
    }
    if (!broken && keep_tail) {
      // Ran into the end of the bytes while the character was still valid: it may finish later.
      if (tail_len) *tail_len = n - i;
      return out;
    }
    // The maximal valid prefix of a character is replaced as one unit.
    out.append(kReplacement);
    i = j;
  }
  return out;
}

std::string Utf8Stream::feed(std::string_view bytes) {
  std::string joined;
  std::string_view input = bytes;
  if (!tail_.empty()) {
    joined = std::move(tail_);
    joined.append(bytes);
    input = joined;
  }
  std::size_t tail_len = 0;
  std::string text = decode_lossy(input, true, &tail_len);
  tail_.assign(input.substr(input.size() - tail_len));
  return text;
}

std::string Utf8Stream::finish() {
  std::string text = decode_lossy(tail_, false, nullptr);
  tail_.clear();
  return text;
}

}  // namespace qd::pty_detail
