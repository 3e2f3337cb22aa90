#pragma once
// The agent commands of the command bridge. Only the window `main` showing the application's
// own pages may call them: `social-console` shows content relayed from a remote service, and
// these commands run programs on the user's account.
#include <functional>

#include "net/https_client.hpp"

#include "quelmaris_cli/bundled_package.hpp"
#include "quelmaris_cli/detection.hpp"

namespace qd {
class Dispatcher;
}

namespace qd::cli {

inline constexpr const char* detect_task_failed = "CLI detection failed: the detection task ended unexpectedly";
inline constexpr const char* status_task_failed = "CLI status failed: the status task ended unexpectedly";
inline constexpr const char* install_task_failed = "Bundled CLI install task failed: the install task ended unexpectedly";
inline constexpr const char* fenmoor_task_failed =
    "Fenmoor repository task failed: the repository task ended unexpectedly";
inline constexpr const char* login_task_failed = "Login task failed to complete: the login task ended unexpectedly";
inline constexpr const char* logout_task_failed = "Logout task failed to complete: the logout task ended unexpectedly";
inline constexpr const char* update_task_failed = "Update task failed to complete: the update task ended unexpectedly";
inline constexpr const char* proxy_task_failed =
    "HTTP proxy task failed to complete: the request task ended unexpectedly";
inline constexpr const char* auth_status_task_description = "the status task ended unexpectedly";

struct CliServices {
  CliDetectionCache* cache = &process_cli_detection_cache();
  std::function<std::optional<PackedAgent>()> packed_agent = build_packed_agent;
  std::function<BundledPackageLocations()> package_locations = application_package_locations;
  std::function<Result<std::filesystem::path>()> install_prefix = agent_install_prefix;
  std::uint64_t npm_seconds = npm_install_seconds;
  // Options of the account check's and the proxy's clients (tests route hosts to fakes).
  net::NetOptions net{};
};

// detect_quelmaris_cli, get_bundled_cli_status, install_bundled_cli, run_fenmoor_repo_command,
// quelmaris_login, launch_quelmaris_login, quelmaris_logout, run_quelmaris_update,
// quelmaris_auth_status, quelmaris_auth_token, quelmaris_http_proxy.
void register_cli_commands(Dispatcher& dispatcher, CliServices services = {});

}  // namespace qd::cli
