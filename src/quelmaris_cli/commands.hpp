#pragma once
// The agent commands of the command bridge. Only the window `main` showing the application's
// own pages may call them: `social-console` shows content relayed from a remote service, and
// these commands run programs on the user's account.
#include <functional>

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

struct CliServices {
  CliDetectionCache* cache = &process_cli_detection_cache();
  std::function<BundledPackageLocations()> package_locations = application_package_locations;
  std::function<InstallSettings()> install_settings = default_install_settings;
};

// detect_quelmaris_cli, get_bundled_cli_status, install_bundled_cli, run_fenmoor_repo_command.
void register_cli_commands(Dispatcher& dispatcher, CliServices services = {});

}  // namespace qd::cli
