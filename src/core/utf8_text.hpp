#pragma once
// UTF-8 checks for text that arrives as bytes: files, paths, log tails.
#include <cstddef>
#include <string>
#include <string_view>

namespace qd {

bool is_valid_utf8(std::string_view bytes);

// Whether the bytes hold a C0 control character or DEL.
bool has_ascii_control(std::string_view bytes);

// The bytes as UTF-8 with every invalid sequence replaced by U+FFFD, one replacement per maximal
// invalid subpart (so a character cut at the start of a buffer yields one U+FFFD per stray byte).
std::string utf8_lossy(std::string_view bytes);

}  // namespace qd
