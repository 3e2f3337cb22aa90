#pragma once
// Text rules shared by the workspace commands: Unicode whitespace trimming, full lower-casing
// for mode values and sort keys, and lossy UTF-8 for names read from disk.
#include <string>
#include <string_view>

namespace qd::text {

bool is_unicode_whitespace(char32_t c);
// Trims characters with the Unicode White_Space property from both ends of UTF-8 text.
std::string_view trim_whitespace(std::string_view s);
// Full Unicode lower-casing, independent of the process locale.
std::string unicode_lower(std::string_view s);
// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.

}  // namespace qd::text
