#pragma once
// The copy of a project that a sandboxed validation works in: regular files and folders only,
// without installed or generated folders and hidden files other than lint and format settings,
// within fixed limits of depth, file size, file count and total size.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "core/result.hpp"

namespace qd {

inline constexpr unsigned sandbox_max_depth = 7;  // the project folder is level 0
inline constexpr std::uint64_t sandbox_max_file_bytes = 33554432;
inline constexpr std::uint64_t sandbox_max_files = 10000;
inline constexpr std::uint64_t sandbox_max_total_bytes = 268435456;

// Running totals of one copy.
struct SandboxBudget {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;  // saturates instead of wrapping
  // Relative paths with "/" separators and ASCII letters lower-cased: two entries that would be
  // one on a case-insensitive disk are refused.
  std::unordered_set<std::string> keys;
};

// Copies `folder` (at nesting `level` below `project`, which is canonical) into the same place
// below `run_folder`. The first failure ends the copy and leaves what was copied so far; the
// run's release removes it.
Result<void> copy_workspace_sandbox(const std::filesystem::path& project, const std::filesystem::path& run_folder,
                                    const std::filesystem::path& folder, unsigned level, SandboxBudget& budget);

}  // namespace qd
