#include "shell/asset_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "shell/packed_scheme.hpp"

namespace qd::shell {

namespace {

// The allowed set holds canonical paths, which have no link anywhere in them. So the file the
// user allowed is the one reached from "/" through those very names without following a single
// link: each folder is opened from the one before it with O_NOFOLLOW, and the file itself too.
// A name swapped for a link anywhere on the way fails its open instead of leading elsewhere, so
// the check (the path is allowed) and the use (the descriptor served) cannot drift apart. A check
// of device and inode against the moment of allowing would also refuse a file the app rewrote
// since, and would need the file to exist when it is allowed; the walk needs neither.
UniqueFd open_without_links(const std::string& canonical) {
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string_view rest = canonical;
  if (!rest.starts_with('/')) return {};
  rest.remove_prefix(1);
  while (dir) {
    const auto slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    if (name.empty() || name == "." || name == "..") return {};
    if (slash == std::string_view::npos)
      // O_NONBLOCK: a FIFO put at the allowed name must not hold the open; it is refused below.
      return UniqueFd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    dir = UniqueFd(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    rest.remove_prefix(slash + 1);
  }
  return {};
}

}  // namespace

std::expected<AssetFile, AssetRefusal> open_allowed_asset(std::string_view file_path,
                                                          const std::function<bool(const std::string&)>& allowed) {
  if (file_path.empty() || file_path.front() != '/') return std::unexpected(AssetRefusal::NotFound);
  std::error_code ec;
  const std::string canonical = std::filesystem::weakly_canonical(std::filesystem::path(file_path), ec).string();
  if (ec) return std::unexpected(AssetRefusal::NotFound);
  if (!allowed(canonical)) return std::unexpected(AssetRefusal::Forbidden);
  UniqueFd fd = open_without_links(canonical);
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(AssetRefusal::NotFound);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return AssetFile{std::move(fd), static_cast<std::uint64_t>(st.st_size), canonical};
}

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
