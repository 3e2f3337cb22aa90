#pragma once
// The commands of the application core that live in this module: settings, the text-provider
// key store and the diagnostics export.
#include <cstddef>
#include <functional>

namespace qd {

class Dispatcher;
struct AppState;

// What the core commands need from modules the core does not depend on.
struct CoreCommandSources {
  // The number of workspaces held in memory, counted under the workspace list's own lock.
  std::function<std::size_t(AppState&)> workspace_count;
};

// Adds settings_get, settings_save, get_byok_status, set_byok_config and export_diagnostics.
void register_core_commands(Dispatcher& dispatcher, CoreCommandSources sources);

}  // namespace qd
