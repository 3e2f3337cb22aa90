#pragma once
// UTF-8 checks for text that arrives as bytes: files, paths, log tails.
#include <cstddef>
#include <string>
#include <string_view>

namespace qd {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every invalid sequence replaced by U+FFFD, one replacement per maximal
// invalid subpart (so a character cut at the start of a buffer yields one U+FFFD per stray byte).
std::string utf8_lossy(std::string_view bytes);

}  // namespace qd

namespace qd {

// The text without leading and trailing white space (the Unicode White_Space characters).
std::string_view trim_white_space(std::string_view text);

// The first `count` characters (Unicode scalar values, not bytes) of UTF-8 text; all of it when
// it is shorter. Titles and status lines are cut this way so that no character is split.
std::string_view first_chars(std::string_view text, std::size_t count);

// The longest start of UTF-8 text that has at most max_bytes bytes and ends where a character
// ends, for texts kept within a byte limit.
std::string_view prefix_within_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace qd
