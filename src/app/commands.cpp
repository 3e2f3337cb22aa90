#include "app/commands.hpp"

#include "core/app_info.hpp"
#include "core/paths.hpp"
#include "shell/packed_scheme.hpp"

#ifdef QD_HAVE_WORKSPACE
#include "workspace/commands.hpp"
#endif

namespace qd::app {

namespace {

void register_startup_commands(Dispatcher& d) {
  d.add({"app_version", CommandKind::Sync, [](const Args&) -> Result<json> { return std::string(app_version_text); },
         {}});
  d.add({"platform", CommandKind::Sync, [](const Args&) -> Result<json> { return std::string(platform_text); }, {}});
  d.add({"home_directory", CommandKind::Sync,
         [](const Args&) -> Result<json> {
           auto home = home_dir();
           if (!home) return fail("Could not resolve home directory");
           return shell::utf8_lossy(home->string());
         },
         {}});
}

}  // namespace

void register_all_commands(Dispatcher& d) {
  register_startup_commands(d);
#ifdef QD_HAVE_WORKSPACE
  register_workspace_commands(d);
#endif
}

}  // namespace qd::app
