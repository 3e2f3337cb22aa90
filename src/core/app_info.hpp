#pragma once
#include <string_view>

namespace qd {

// The application's version as `app_version` answers it; the updater compares against it too.
inline constexpr std::string_view app_version_text = "2.2.2";
inline constexpr std::string_view platform_text = "linux";

}  // namespace qd
