#pragma once
// Finding a program the way the process starter does: a name with a "/" is a path of its own,
// any other name is searched in the folders of PATH, empty entries skipped (an empty entry would
// mean the current folder, which a project folder must not be able to plant programs in).
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qd {

// Every match in PATH order: a regular file (links followed) that passes access(X_OK). Fails only
// when PATH is not set; no match is an empty list. The paths are the folder joined with the name,
// exactly as PATH spells the folder.
Result<std::vector<std::filesystem::path>> find_executables_on_path(std::string_view name);

// The first match; fails when there is none or PATH is not set. The file is never run.
Result<std::filesystem::path> find_executable_on_path(std::string_view name);

}  // namespace qd
