#pragma once
// Random identifiers (temporary file names, session and workspace ids, tokens) and reading them back.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qd {

// A fresh random version-4 UUID, lower case, in the usual 8-4-4-4-12 groups.
std::string new_uuid_v4();

// The same, as its 32 lowercase hexadecimal digits without hyphens, for names that must stay
// within letters and digits.
std::string new_uuid_v4_hex();

using UuidBytes = std::array<std::uint8_t, 16>;

// Reads an identifier that arrives as text (from a page, a file name) in any of the four forms
// people and other programs write: 32 hexadecimal digits, the 8-4-4-4-12 groups, those groups in
// braces, or "urn:uuid:" and the groups. Digits may be of either case; any version is accepted.
// Nothing else is: no blanks, no other separators, no partial forms.
std::optional<UuidBytes> parse_uuid(std::string_view text);

}  // namespace qd
