#pragma once
// Answers requests on the packed-file scheme from the AssetTable. Pure functions: the GTK adapter
// in schemes.cpp only copies the response into WebKit.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_origin.hpp"
#include "core/result.hpp"
#include "shell/asset_table.hpp"

namespace qd::shell {

inline constexpr std::string_view packed_scheme = "drelvaunt";
// The app's own origin is this scheme with the host "localhost".
static_assert(app_origin.starts_with(packed_scheme) && app_origin.substr(packed_scheme.size()) == "://localhost");

struct ResolvedAsset {
  std::string bytes;
  std::string content_type;
  std::optional<std::string> policy;  // for HTML documents
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  const std::string* header(std::string_view name) const;
};

// Unpacks one Brotli stream; nothing when it is not a complete, valid stream.
std::optional<std::string> brotli_unpack(std::span<const unsigned char> data);

// Percent-decodes; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view s);

// The policy text served with an HTML document: the configured policy with the hashes appended
// to script-src (created, and given 'self', when absent) and style-src.
std::string policy_with_hashes(std::string_view configured, const std::vector<std::string_view>& script_hashes,
                               const std::vector<std::string_view>& style_hashes);

std::string content_type_for(std::string_view requested_path, std::string_view bytes);

Result<ResolvedAsset> resolve_asset(const AssetTable& table, std::string_view configured_policy, std::string_view path);

HttpResponse packed_scheme_handler(const AssetTable& table, std::string_view configured_policy, std::string_view url,
                                   std::string_view requester_origin);

}  // namespace qd::shell
