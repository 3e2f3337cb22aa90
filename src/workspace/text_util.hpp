#pragma once
// Full lower-casing for the workspace commands' mode values and sort keys. (White space is trimmed
// with core/text_cut's trim_white_space, UTF-8 decoded and repaired with core/utf8_text.)
#include <string>
#include <string_view>

namespace qd::text {

// Full Unicode lower-casing, independent of the process locale.
std::string unicode_lower(std::string_view s);

}  // namespace qd::text
