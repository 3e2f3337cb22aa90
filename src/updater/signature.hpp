#pragma once
// Proof of a release: its SHA-256 digest and the maker's detached Ed25519 signature.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qd::updater {

inline constexpr std::string_view not_base64_message = "Update signature is not valid Base64";
inline constexpr std::string_view not_64_bytes_message = "Update signature is not 64-byte Ed25519";
inline constexpr std::string_view verification_failed_message = "Ed25519 verification failed for downloaded update";

using PublicKey = std::array<unsigned char, 32>;

// The release key of this build: QD_RELEASE_PUBLIC_KEY, or in a build with test hooks the key
// named by QUELMARIS_DRELVAUNT_TEST_RELEASE_PUBLIC_KEY when that is set. None when it is empty or
// not Base64 of 32 bytes, so that every signature check fails.
std::optional<PublicKey> release_public_key();
std::optional<PublicKey> parse_public_key(std::string_view base64);

// The signature text (strict Base64, white space around it ignored) against the installer's bytes.
Result<void> verify_update_signature(std::string_view installer, std::string_view signature_text,
                                     const std::optional<PublicKey>& key);

// The same over the first `size` bytes of the file open (readable) at fd, without reading the
// installer into memory: it is mapped, and the pages already looked at are let go again while
// the check runs, so the process grows by a few MiB whatever the installer's size.
Result<void> verify_update_signature_file(int fd, std::uint64_t size, std::string_view signature_text,
                                          const std::optional<PublicKey>& key);

// Incremental SHA-256, as 64 lower-case hexadecimal digits at the end.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex();

 private:
  void* ctx_;
};

std::string sha256_hex(std::string_view bytes);

// Exactly 64 ASCII hexadecimal digits of either case.
bool is_sha256_hex(std::string_view text);
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);

}  // namespace qd::updater
