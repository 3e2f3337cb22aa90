#pragma once
// Finding a program the way the process starter does: a name with a "/" is a path of its own,
// any other name is searched in the folders of PATH, empty entries skipped (an empty entry would
// mean the current folder, which a project folder must not be able to plant programs in).
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qd {

enum class PathMatches { First, All };

struct PathSearch {
  // Regular files (links followed) that pass access(X_OK), in PATH order: each folder as PATH
  // spells it joined with the name (a folder that ends in "/" gets no second one).
  std::vector<std::filesystem::path> found;
  // A regular file of that name was passed over because it may not be run.
  bool denied = false;
};

// The one walk over a PATH value (`path_list`, folders separated by ":"), for this process's own
// PATH and for the PATH a child is given alike. Empty entries are skipped; an empty name matches
// nothing. With PathMatches::First the walk stops at the first match.
PathSearch search_path_list(std::string_view path_list, std::string_view name, PathMatches matches);

// Every match in PATH order: a regular file (links followed) that passes access(X_OK). Fails only
// when PATH is not set; no match is an empty list. The paths are the folder joined with the name,
// exactly as PATH spells the folder.
Result<std::vector<std::filesystem::path>> find_executables_on_path(std::string_view name);

// The first match; fails when there is none or PATH is not set. The file is never run.
Result<std::filesystem::path> find_executable_on_path(std::string_view name);

}  // namespace qd
