#pragma once
// The release manifest: fetched from each URL of the list, validated strictly, merged into one
// UpdateInfo.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"
#include "core/result.hpp"
#include "net/https_client.hpp"

namespace qd::updater {

inline constexpr std::chrono::milliseconds manifest_timeout{10000};
// A manifest is a few hundred bytes; one that is not is no manifest of ours.
inline constexpr std::uint64_t max_manifest_bytes = 1024 * 1024;
inline constexpr int max_release_redirects = 5;
inline constexpr std::string_view manifest_path = "/downloads/drelvaunt-manifest.json";
inline constexpr std::string_view signing_key_id = "quelmaris-release-2026-02";

struct UpdateInfo {
  std::string current_version;
  std::string latest_version;
  bool update_available = false;
  std::string notes;
  std::optional<std::string> artifact_kind;
  std::optional<std::string> download_url;
  std::optional<std::string> sha256;
  std::optional<std::string> signature_url;
};

ordered_json write_update_info(const UpdateInfo& info);

// The manifest URLs this build reads, in order.
std::vector<std::string> default_manifest_urls();

// One manifest's candidate, or the reason it is unusable ("missing stable channel", …).
struct Candidate {
  std::string version;
  std::string notes;
  std::string download_url;
  std::string sha256;  // lower case
  std::string signature_url;
};
Result<Candidate> validate_manifest(const json& manifest);

// Fetches every manifest, merges the valid ones and answers the result against current_version.
Result<UpdateInfo> check_for_update(const net::HttpsClient& client, const std::vector<std::string>& manifest_urls,
                                    std::string_view current_version);

// The client's error in words, for the texts that put it after a fixed start.
std::string net_error_text(const net::NetError& e);

// The redirect rules of every release request: a few hops, each to the release host.
void allow_release_redirects(net::Request& request);

}  // namespace qd::updater
