#pragma once
// Fetching a release's installer and signature, proving both, and only then storing them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "net/https_client.hpp"
#include "updater/signature.hpp"

namespace qd::updater {

inline constexpr std::chrono::milliseconds download_timeout{180000};
inline constexpr std::uint64_t max_installer_bytes = 524'288'000;
inline constexpr std::uint64_t max_signature_bytes = 1024;
inline constexpr std::string_view updates_area = "updates";
inline constexpr std::uint64_t updates_area_budget = 2'147'483'648ULL;
inline constexpr std::chrono::seconds updates_max_age{604800};

struct DownloadRequest {
  std::string url;
  std::string sha256;
  std::string signature_url;
};

// The stored installer's path as text.
Result<std::string> download_update(const net::HttpsClient& client, const DownloadRequest& request,
                                    const std::optional<PublicKey>& key);

// The stored file's extension for a download URL: its last path segment's, or "update".
std::string file_name_hint(std::string_view url);

// The sidecar's two lines: the digest, then the signature text trimmed.
std::string identity_text(std::string_view sha256_lower, std::string_view signature_text);

}  // namespace qd::updater
