#pragma once
// A view of a project folder for the front end: one folder's visible entries, and the command
// that starts the project's development server. Nothing here changes anything on disk.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"
#include "core/result.hpp"

namespace qd {

struct DirEntry {
  std::string name;
  std::string path;
  bool is_dir = false;  // the entry's own type: a link to a folder is not a folder here
};

ordered_json encode_dir_entry(const DirEntry& e);

inline constexpr std::uint64_t list_directory_default_limit = 200;
inline constexpr std::uint64_t list_directory_max_limit = 500;

// Visible entries (no leading "."), folders first, then by lower-cased name; at most the
// smaller of limit and 500, 200 when no limit is given.
Result<std::vector<DirEntry>> list_directory(std::string_view path, std::optional<std::uint64_t> limit);

// "npm run dev", "npm start", "npm run serve" or "npm run preview" for the first of those
// scripts in the project's package.json; none when there is no such file or script.
Result<std::optional<std::string>> package_start_command(std::string_view root_path);

// SHELL when set, else "/bin/bash".
std::string default_shell();

}  // namespace qd
