#pragma once
// UTF-8 checks for text that arrives as bytes: files, paths, log tails.
#include <cstddef>
#include <string>
#include <string_view>

namespace qd {

bool is_valid_utf8(std::string_view bytes);

// The length of the valid UTF-8 sequence at bytes[at] and its code point, or 0 where none starts
// there (a stray or cut byte, an overlong form, a surrogate).
std::size_t decode_utf8_at(std::string_view bytes, std::size_t at, char32_t& code_point);

// Whether the bytes hold a C0 control character or DEL.
bool has_ascii_control(std::string_view bytes);

// The bytes as UTF-8 with every invalid sequence replaced by U+FFFD, one replacement per maximal
// invalid subpart (so a character cut at the start of a buffer yields one U+FFFD per stray byte).
std::string utf8_lossy(std::string_view bytes);

}  // namespace qd
