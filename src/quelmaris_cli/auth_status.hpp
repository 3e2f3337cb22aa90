#pragma once
// Whether the user is signed in to Tarsk through the agent, with which account and plan: read
// from the agent's session file and, when asked, confirmed by the Tarsk account interface.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "net/https_client.hpp"
#include "quelmaris_cli/detection.hpp"

namespace qd::cli {

inline constexpr std::string_view subscription_path = "/api/user/subscription";

struct AuthStatus {
  bool cli_installed = false;
  bool has_token = false;
  bool authenticated = false;
  std::optional<std::string> email;
  std::optional<std::string> user_id;
  std::optional<std::string> plan;
  bool is_admin = false;
  bool is_master_admin = false;
  std::string api_url;
  std::string models_api_url;
  std::string message;
};
ordered_json write_auth_status(const AuthStatus& status);

// What the status answers when its task failed: everything false or null, the built-in URLs.
AuthStatus auth_status_task_failed(std::string_view description);

struct AuthCheckSettings {
  net::NetOptions net{};
  std::chrono::milliseconds timeout{8000};
  std::string tarsk_base_url;  // empty: the build's
  std::string api_base_url;    // empty: the build's
};

AuthStatus cli_auth_status(bool verify, const std::optional<std::string>& cli_path,
                           CliDetectionCache& cache = process_cli_detection_cache(),
                           const AuthCheckSettings& settings = {});

// The session's token trimmed, or nothing (also for a token holding a control character).
std::optional<std::string> quelmaris_auth_token();

}  // namespace qd::cli
