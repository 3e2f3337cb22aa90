#pragma once
// User folders, read from the environment on every call (tests change it between calls).
#include <filesystem>
#include <vector>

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
// The user cache folder joined with the application identifier.
Result<std::filesystem::path> app_cache_dir();

// Creates dir and every missing folder above it owner-only (0700), whatever the creation mask;
// folders that exist already are left as they are. Fails with the operating system's text.
Result<void> create_private_directories(const std::filesystem::path& dir);

// Takes the group's and others' bits off a folder or file of this user's, where it exists and is
// not a link; anything else is left alone.
void restrict_to_owner(const std::filesystem::path& path);

// The application's own folders: data, configuration and cache under the application
// identifier, and the stores WebKit keeps for the app's windows under the program's name.
std::vector<std::filesystem::path> app_folders();

// Makes the folders of app_folders() owner-only where an earlier start left them open to others.
// Nothing is created.
void make_app_folders_private();

inline constexpr const char* app_identifier = "io.quelmaris.drelvaunt";
// The program's name, under which WebKit keeps the stores of the app's own windows.
inline constexpr const char* program_name = "quelmaris-drelvaunt";

}  // namespace qd
