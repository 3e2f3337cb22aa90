#pragma once
// check_drelvaunt_update, download_drelvaunt_update and install_drelvaunt_update. All three are
// tasks: a check waits up to 10 s per manifest, a download minutes, an install hashes 500 MiB.
#include <string>
#include <vector>

#include "net/https_client.hpp"
#include "updater/install.hpp"
#include "updater/manifest.hpp"

namespace qd {
class Dispatcher;
}

namespace qd::updater {

inline constexpr const char* check_task_failed = "Update check task failed to complete";
inline constexpr const char* download_task_failed = "Update download task failed to complete";
inline constexpr const char* install_task_failed = "Update install task failed to complete";

struct UpdaterServices {
  net::NetOptions net{};
  std::vector<std::string> manifest_urls = default_manifest_urls();
  InstallServices install = default_install_services();
};

void register_updater_commands(Dispatcher& dispatcher, UpdaterServices services = {});

}  // namespace qd::updater
