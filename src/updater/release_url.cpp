/*
 * Decides whether a URL belongs to the release host and which of two version texts is newer. Both
 * are pure text work without network access or shared state. The host comes from the build
 * configuration, and the two-argument URL test takes it as a parameter so that the same rules can
 * be applied to another host.
 */
#include "updater/release_url.hpp"

#include <algorithm>
#include <limits>

#include "build_config.hpp"
#include "core/text_cut.hpp"

namespace qd::updater {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

std::string_view release_host() { return build::release_host; }

// The authority runs up to the first slash, or to the end without one. A query placed straight
// after the host therefore becomes part of the name and is refused.
bool is_trusted_release_url(std::string_view url, std::string_view host) {
  if (url.find('#') != std::string_view::npos) return false;
  std::string_view text = trim_white_space(url);
  constexpr std::string_view prefix = "https://";
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  const std::string_view authority = text.substr(0, text.find('/'));
  // Text before an "@" is user information, not the host, so a URL could show the release host
  // there and lead elsewhere.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  if (std::count(authority.begin(), authority.end(), ':') > 1) return false;
  const auto colon = authority.find(':');
  std::string_view name = authority.substr(0, colon);
  // A port may be left out or be exactly 443; a colon with nothing after it is refused.
  if (colon != std::string_view::npos && authority.substr(colon + 1) != "443") return false;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // An empty configured host matches nothing, not even an empty name.
  return !host.empty() && equal_ascii_nocase(name, host);
}

bool is_trusted_release_url(std::string_view url) { return is_trusted_release_url(url, release_host()); }

// Reads the leading digits of each dotted part: "v1.10.0-rc2" gives 1, 10, 0. A part without
// leading digits counts as 0, so even empty text gives one part.
std::vector<std::uint64_t> parse_release_version(std::string_view version) {
  std::string_view text = trim_white_space(version);
  while (text.starts_with('v')) text.remove_prefix(1);
  std::vector<std::uint64_t> parts;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  while (true) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    std::uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') break;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so n cannot wrap around. A part too large for 64 bits counts as
      // 0.
      if (n > (max - digit) / 10) {
        n = 0;
        break;
      }
      n = n * 10 + digit;
    }
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

bool is_newer_version(std::string_view a, std::string_view b) {
  const auto pa = parse_release_version(a);
  const auto pb = parse_release_version(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::uint64_t x = i < pa.size() ? pa[i] : 0;
    const std::uint64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace qd::updater
