#include "shell/asset_file.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "shell/packed_scheme.hpp"

namespace qd::shell {

std::string asset_path_from_request(std::string_view request_path) {
  if (request_path.starts_with('/')) request_path.remove_prefix(1);
  return percent_decode_lossy(request_path);
}

std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size) {
  if (!header.starts_with("bytes=") || size == 0) return std::nullopt;
  header.remove_prefix(6);
  if (header.find(',') != std::string_view::npos) return std::nullopt;  // one range only
  auto dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = header.substr(0, dash), last = header.substr(dash + 1);
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
  };
  if (first.empty()) {  // the last N bytes
    auto n = number(last);
    if (!n || *n == 0) return std::nullopt;
    std::uint64_t len = std::min(*n, size);
    return ByteRange{size - len, len};
  }
  auto start = number(first);
  if (!start || *start >= size) return std::nullopt;
  std::uint64_t end = size - 1;
  if (!last.empty()) {
    auto e = number(last);
    if (!e || *e < *start) return std::nullopt;
    end = std::min(*e, size - 1);
  }
  return ByteRange{*start, end - *start + 1};
}

std::string asset_content_type(std::string_view path) {
  std::string ext;
  if (auto dot = path.rfind('.'); dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos)
    ext = std::string(path.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> types[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"svg", "image/svg+xml"}, {"avif", "image/avif"}, {"bmp", "image/bmp"},
      {"mp4", "video/mp4"},   {"webm", "video/webm"}, {"mov", "video/quicktime"}, {"m4v", "video/mp4"},
      {"mp3", "audio/mpeg"},  {"wav", "audio/wav"},   {"ogg", "audio/ogg"},   {"oga", "audio/ogg"},
      {"m4a", "audio/mp4"},   {"aac", "audio/aac"},   {"flac", "audio/flac"}, {"opus", "audio/opus"},
      {"json", "application/json"}, {"txt", "text/plain"}, {"pdf", "application/pdf"},
  };
  for (auto [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

bool is_audio_or_video(std::string_view content_type) {
  return content_type.starts_with("audio/") || content_type.starts_with("video/");
}

}  // namespace qd::shell
