#include "workspace/text_util.hpp"

#include <locale.h>
#include <wctype.h>


#include "core/utf8_text.hpp"

namespace qd::text {

namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Case tables independent of the user's locale (a Turkish locale would otherwise lower-case
// "I" to a dotless i and change which mode a value names).
locale_t case_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_letter(char32_t c) {
  locale_t loc = case_locale();
  if (!loc) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return iswalpha_l(static_cast<wint_t>(c), loc) != 0;
}

char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t loc = case_locale();
  if (!loc) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The character before, 0 at the start and after a byte that is not UTF-8 (no letter either way).
  char32_t previous = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = decode_utf8_at(s, i, cp);
    if (n == 0) {
      out += s[i++];
      previous = 0;
      continue;
    }
    if (cp == 0x130) {
      // The one full mapping that expands: capital I with dot above becomes i + combining dot.
      out += "i\xCC\x87";
    } else if (cp == 0x3A3) {
      // Capital sigma ends a word as the final form.
      char32_t next = 0;
      bool next_letter = i + n < s.size() && decode_utf8_at(s, i + n, next) != 0 && is_letter(next);
      bool final_form = previous != 0 && is_letter(previous) && !next_letter;
      append_utf8(out, final_form ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, simple_lower(cp));
    }
    previous = cp;
    i += n;
  }
  return out;
}

}  // namespace qd::text
