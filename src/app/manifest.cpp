#include "app/manifest.hpp"

namespace qd::app {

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
  c.acl = shell::resolved_permissions();
  return c;
}

}  // namespace qd::app
