#pragma once
// What a save leaves behind when its process is killed in the middle of it: the atomic writer's
// temporary file beside its target ("." UUID ".tmp"), or the settings save's (".settings." pid
// ".tmp"). Nothing later reuses or reads those names, so without a sweep they stay for good.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace qd {

// A temporary file untouched this long has no save behind it: a save writes and renames it in
// well under a second, and every write moves its modification time on.
inline constexpr long long abandoned_save_age_seconds = 3600;

// Whether `name` is one of the writers' own temporary names, and nothing else: "." and a lower-case
// hyphenated version 4 UUID and ".tmp", or ".settings." and a pid in decimal and ".tmp".
bool is_save_temp_name(std::string_view name);

// Removes from `folder` (and from its folders `depth` levels down) the regular files under such a
// name whose writer is gone: for the settings save's, no process has the pid in the name, or it is
// this process's own pid (the sweep runs at start, before this process saves anything); for any
// of them, the file is older than abandoned_save_age_seconds. Links are never followed, nor
// removed; anything not under such a name is left alone. Answers how many files went.
std::size_t remove_abandoned_saves(const std::filesystem::path& folder, int depth = 0,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The folders the app's own saves write in: the application data folder with its "assistant",
// "activity", "social-automation" and "stores" folders (the stores' own folders below it), the
// media connections' folder with its job receipts, and the agent runtime's configuration folder.
struct SaveFolder {
  std::filesystem::path path;
  int depth = 0;
};
std::vector<SaveFolder> app_save_folders();

// remove_abandoned_saves over app_save_folders(), at start, before anything is saved: how many
// files went.
std::size_t remove_abandoned_app_saves();

}  // namespace qd
