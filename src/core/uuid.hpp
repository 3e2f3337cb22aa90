#pragma once
// Fresh random identifiers: temporary file names, session and workspace ids, tokens.
#include <string>

namespace qd {

// A fresh random version-4 UUID, lower case, in the usual 8-4-4-4-12 groups.
std::string new_uuid_v4();

// The same, as its 32 lowercase hexadecimal digits without hyphens, for names that must stay
// within letters and digits.
std::string new_uuid_v4_hex();

}  // namespace qd
