#pragma once
// Trimming and cutting UTF-8 text for display and for byte limits, never inside a character.
#include <cstddef>
#include <string_view>

namespace qd {

// The text without leading and trailing white space (the Unicode White_Space characters).
std::string_view trim_white_space(std::string_view text);

// The text without leading and trailing ASCII blanks (space, tab, line feed, carriage return,
// form feed, vertical tab): all a terminal's start folder loses before it is opened.
std::string_view trim_blanks(std::string_view text);

// The first `count` characters (Unicode scalar values, not bytes) of UTF-8 text; all of it when
// it is shorter. Titles and status lines are cut this way so that no character is split.
std::string_view first_chars(std::string_view text, std::size_t count);

// The longest start of UTF-8 text that has at most max_bytes bytes and ends where a character
// ends, for texts kept within a byte limit.
std::string_view prefix_within_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace qd
