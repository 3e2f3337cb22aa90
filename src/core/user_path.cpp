#include "core/user_path.hpp"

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

}  // namespace qd
