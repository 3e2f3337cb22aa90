#pragma once
// The local-file scheme's answers, without GTK: which file, which bytes, which status.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"

namespace qd::shell {

inline constexpr std::string_view asset_scheme = "asset";

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// The file path an asset address names: the request path minus its leading "/", percent-decoded.
std::string asset_path_from_request(std::string_view request_path);

enum class AssetRefusal { NotFound, Forbidden };

struct AssetFile {
  UniqueFd fd;  // read-only, blocking reads
  std::uint64_t size = 0;
  std::string path;  // the canonical path that was allowed
};

// Opens the file that file_path names, when and only when it is a regular file at a path that
// allowed() accepts. allowed() is asked about the canonical path; the file served is the one at
// that very path, reached without following a link, even while names on the way are swapped.
std::expected<AssetFile, AssetRefusal> open_allowed_asset(std::string_view file_path,
                                                          const std::function<bool(const std::string&)>& allowed);

// A "bytes=a-b" header against a file of this size; nothing when absent or unsatisfiable.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size);

std::string asset_content_type(std::string_view path);

bool is_audio_or_video(std::string_view content_type);

}  // namespace qd::shell
