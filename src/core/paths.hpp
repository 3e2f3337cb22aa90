#pragma once
// User folders, read from the environment on every call (tests change it between calls).
#include <filesystem>

#include "core/result.hpp"

namespace qd {

// HOME when it is an absolute path, else the user database entry when that is one. The bytes
// as they are: a name that is not valid UTF-8 is still the folder.
Result<std::filesystem::path> home_dir();
// XDG_DATA_HOME (absolute), else ~/.local/share.
Result<std::filesystem::path> user_data_dir();
// XDG_CACHE_HOME (absolute), else ~/.cache.
Result<std::filesystem::path> user_cache_dir();
// XDG_CONFIG_HOME (absolute), else ~/.config.
Result<std::filesystem::path> user_config_dir();
// The user data folder joined with the application identifier.
Result<std::filesystem::path> app_data_dir();
// The user configuration folder joined with the application identifier.
Result<std::filesystem::path> app_config_dir();

inline constexpr const char* app_identifier = "io.quelmaris.drelvaunt";

}  // namespace qd
