#pragma once
// The agent's repository sub-commands for the Fenmoor service, run in a project folder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "quelmaris_cli/detection.hpp"

namespace qd::cli {

inline constexpr std::uint64_t fenmoor_repo_seconds = 300;

struct FenmoorRepoRequest {
  std::optional<std::string> cli_path;
  std::string action;
  std::string root_path;
  std::optional<std::string> repository_name;
  std::optional<std::string> visibility;
};

// The trimmed name, or "Repository name is required for pull." when it is absent or blank.
Result<std::string> require_pull_repository_name(const std::optional<std::string>& trimmed_name);

// Validates folder, action and parameters (in that order), then runs the agent in the canonical
// folder and returns its output, or its output or the supervisor's message as the failure.
Result<std::string> run_fenmoor_repo_action(const FenmoorRepoRequest& request,
                                            CliDetectionCache& cache = process_cli_detection_cache(),
                                            std::uint64_t time_limit_seconds = fenmoor_repo_seconds);

}  // namespace qd::cli
