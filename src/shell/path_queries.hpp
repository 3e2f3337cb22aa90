#pragma once
// The path module's answers, without GTK. Paths are answered as text however their bytes are: a
// home folder or working folder that is not UTF-8 comes back with U+FFFD for the bad bytes.
#include <filesystem>
#include <string_view>

#include "core/dispatcher.hpp"
#include "shell/call_decode.hpp"

namespace qd::shell {

// The folders the path module answers from. Finding them may read the user database (no HOME)
// and asks the kernel for the working folder, so the shell finds them once at start, off the
// path of every call; none of them changes while the app runs.
struct PathBases {
  Result<std::filesystem::path> home;
  Result<std::filesystem::path> app_data;
  Result<std::filesystem::path> cache;
  Result<std::filesystem::path> config;
  Result<std::filesystem::path> data;
  Result<std::filesystem::path> working;  // failure: the text "resolve" answers

  static PathBases find();
};

// Answers from request and bases alone: no file-system access.
Reply run_path_query(std::string_view command, const PathRequest& request, const PathBases& bases);

}  // namespace qd::shell
