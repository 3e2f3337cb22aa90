/*
 * Computes Base64 and SHA-256 through OpenSSL and returns them as plain strings.
 */
#include "support/encodings.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace qd::test {

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes a closing NUL after the text, hence the extra byte. Five bytes give 4 *
  // (7 / 3) + 1 = 9, and the resize below leaves 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace qd::test
