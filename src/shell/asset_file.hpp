#pragma once
// The local-file scheme's answers, without GTK: which file, which bytes, which status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qd::shell {

inline constexpr std::string_view asset_scheme = "asset";

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// The file path an asset address names: the request path minus its leading "/", percent-decoded.
std::string asset_path_from_request(std::string_view request_path);

// A "bytes=a-b" header against a file of this size; nothing when absent or unsatisfiable.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size);

std::string asset_content_type(std::string_view path);

bool is_audio_or_video(std::string_view content_type);

}  // namespace qd::shell
