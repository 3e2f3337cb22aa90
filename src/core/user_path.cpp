#include "core/user_path.hpp"

#include <limits.h>
#include <sys/stat.h>

#include "core/text_cut.hpp"
#include "core/utf8_text.hpp"

namespace qd {

std::string clean_user_path(std::string_view raw) {
  const std::string lossy = utf8_lossy(raw);
  std::string_view s = trim_white_space(lossy);
  // A straight single quote stays: names carry it ("it's here.txt").
  static constexpr std::string_view quotes[] = {"\"", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9C", "\xE2\x80\x9D"};
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view q : quotes) {
      if (s.starts_with(q)) {
        s.remove_prefix(q.size());
        changed = true;
      }
      if (s.ends_with(q)) {
        s.remove_suffix(q.size());
        changed = true;
      }
    }
  }
  if (s.size() >= 4 && (s.back() == '/' || s.back() == '\\')) {
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  }
  return std::string(s);
}

std::string nearest_existing_folder_hint(const std::filesystem::path& missing) {
  namespace fs = std::filesystem;
  fs::path start = missing.parent_path();
  // No folder has a path as long as the system's limit, so the walk starts at the first parent
  // short enough to exist; a page's 60 KiB path would otherwise cost a stat of the whole text
  // per level.
  if (start.native().size() >= PATH_MAX) {
    const auto cut = start.native().rfind('/', PATH_MAX - 1);
    start = cut == std::string::npos ? fs::path() : fs::path(start.native().substr(0, cut == 0 ? 1 : cut));
  }
  for (fs::path p = start; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0)
      return " (nearest existing folder: '" + utf8_lossy(p.native()) +
             "' -- check the remaining path for typos or extra spaces)";
    if (p == p.parent_path()) break;
  }
  return {};
}

}  // namespace qd
