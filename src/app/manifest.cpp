#include "app/manifest.hpp"

namespace qd::app {

namespace {

// \w of the pattern: the ASCII letters and digits and the underscore.
bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// A known scheme prefix, a word character, then at least one more character that is no line end
// (the pattern's final ".+" needs one, and "." matches anything but a line feed or carriage
// return); what follows that character is not examined.
bool opener_target_allowed(std::string_view target) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (target.substr(0, prefix.size()) != prefix) continue;
    const std::string_view rest = target.substr(prefix.size());
    return rest.size() >= 2 && is_word(rest[0]) && rest[1] != '\n' && rest[1] != '\r';
  }
  return false;
}

shell::ShellConfig generate_context(const shell::AssetTable& assets, std::span<const unsigned char> window_icon) {
  shell::ShellConfig c;
  c.product_name = "Quelmaris Drelvaunt";
  c.version = "2.2.2";
  c.identifier = "io.quelmaris.drelvaunt";
  shell::WindowOptions main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Quelmaris Drelvaunt";
  main.width = 1400;
  main.height = 900;
  main.min_width = 960;
  main.min_height = 600;
  main.visible = true;
  c.windows.push_back(main);
  c.csp = content_security_policy;
  c.assets = &assets;
  c.icon_rgba = window_icon;
  c.opener_pattern = opener_pattern;
  c.opener_allows = opener_target_allowed;
  c.acl = shell::resolved_permissions();
  return c;
}

}  // namespace qd::app
