#pragma once
// Signing the agent in and out, and updating it. The password travels only over the agent's
// standard input; it never reaches an argument list, the log or a message.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "quelmaris_cli/detection.hpp"

namespace qd::cli {

inline constexpr std::chrono::seconds login_time_limit{45};
inline constexpr std::uint64_t logout_seconds = 45;
inline constexpr std::uint64_t update_seconds = 180;
inline constexpr std::uint64_t login_run_reservation_bytes = 536870912;

// "Quelmaris CLI not found. Install it from: " and the agent's download page.
std::string cli_not_found_message();

Result<std::string> cli_login(const std::optional<std::string>& cli_path, const std::string& email,
                              const std::string& password, CliDetectionCache& cache = process_cli_detection_cache(),
                              std::chrono::milliseconds time_limit = login_time_limit);

// The text in single quotes, each quote inside written as '\''.
std::string quote_for_shell(std::string_view text);
// What the terminal's "sh -lc" runs.
std::string login_terminal_script(std::string_view program);

// Starts the first desktop terminal found on PATH with the login script; never waits for it.
Result<std::string> open_login_terminal(const std::optional<std::string>& cli_path,
                                        CliDetectionCache& cache = process_cli_detection_cache());

// Runs the agent's logout (when it can), then deletes every session file the agent may keep.
Result<std::string> cli_logout(const std::optional<std::string>& cli_path,
                               CliDetectionCache& cache = process_cli_detection_cache(),
                               std::uint64_t time_limit_seconds = logout_seconds);

// Runs the agent's update under the install lock, then detects again.
Result<std::string> cli_update(const std::optional<std::string>& cli_path,
                               CliDetectionCache& cache = process_cli_detection_cache(),
                               std::uint64_t time_limit_seconds = update_seconds);

}  // namespace qd::cli
