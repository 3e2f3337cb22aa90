#pragma once
// Expected values worked out apart from the product's own encoders (OpenSSL directly), so a
// fault in those cannot hide in both sides of a comparison.
#include <string>
#include <string_view>

namespace qd::test {

// Standard Base64 with padding, no line breaks.
std::string base64(std::string_view bytes);

// The SHA-256 digest in lower-case hex.
std::string sha256_hex(std::string_view bytes);

}  // namespace qd::test
