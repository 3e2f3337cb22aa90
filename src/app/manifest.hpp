#pragma once
#include <span>
#include <string_view>

#include "shell/shell.hpp"

namespace qd::app {

// The web view's media player cannot read the asset scheme, so a preview reads the saved file
// through it (connect-src asset:) and plays it from a blob (media-src blob:).
inline constexpr const char* content_security_policy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost asset:; img-src 'self' asset: http://asset.localhost data:; "
    "font-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; media-src asset: http://asset.localhost blob:";

inline constexpr const char* opener_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// Whether the desktop opener may take this target: opener_pattern, matched by hand because the
// target comes from a page and std::regex recurses once per character it matches.
bool opener_target_allowed(std::string_view target);

struct PackageInfo {
  const char* name;
  const char* version;
  const char* authors;
  const char* description;
  const char* package_name;
};

inline constexpr PackageInfo package_info{
    "Quelmaris Drelvaunt", "2.2.2", "Quelmaris", "Quelmaris Drelvaunt \u2014 your local Quelmaris ecosystem application",
    "quelmaris-drelvaunt"};

inline constexpr const char* icon_files[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                             "icons/icon.icns", "icons/icon.ico"};

// The built-in configuration: identity, the window `main`, the policy, the packed files and the
// resolved permissions. Constant data; nothing here can fail.
shell::ShellConfig generate_context(const shell::AssetTable& assets, std::span<const unsigned char> window_icon);

}  // namespace qd::app
