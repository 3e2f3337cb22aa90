#include "app/commands.hpp"

#include "core/app_info.hpp"
#include "core/app_state.hpp"
#include "core/core_commands.hpp"
#include "core/paths.hpp"
#include "core/utf8_text.hpp"
#include "core/window_guard.hpp"
#include "shell/packed_scheme.hpp"

#include "core/text_provider_key.hpp"
#include "assistant/commands.hpp"
#include "media_byok/commands.hpp"
#include "media_byok/jobs.hpp"
#include "media_byok/records.hpp"
#include "ecosystem/commands.hpp"
#include "ecosystem_auth/sign_in.hpp"
#include "native_social/host_bridge.hpp"
#include "native_social/status.hpp"
#include "pty/pty.hpp"
#include "quelmaris_cli/auth_status.hpp"
#include "quelmaris_cli/commands.hpp"
#include "quelmaris_cli/detection.hpp"
#include "quelmaris_cli/service_proxy.hpp"
#include "updater/commands.hpp"
#include "workspace/commands.hpp"
#include "workspace/workspace_store.hpp"

namespace qd::app {

namespace {

void register_startup_commands(Dispatcher& d) {
  // Build constants: answered on the GTK thread, before the call returns.
  d.add(Command("app_version", [](const Args&) -> Result<json> {
          return std::string(app_version_text);
        }).on(Executor::main_thread()).touching({}));
  d.add(Command("platform", [](const Args&) -> Result<json> {
          return std::string(platform_text);
        }).on(Executor::main_thread()).touching({}));
  // Without HOME the answer comes from the user database, which may read files or ask a
  // directory service: off the GTK thread. The folder names the user, which is main's to know.
  d.add(main_window_only(Command("home_directory", [](const Args&) -> Result<CommandValue> {
          auto home = home_dir();
          if (!home) return fail("Could not resolve home directory");
          return json(utf8_lossy(home->string()));
        }).on(Executor::lane("io")).touching({})));
}

}  // namespace

void register_all_commands(Dispatcher& d, TaskPool* pool) {
  register_startup_commands(d);
  register_core_commands(d, CoreCommandSources{[](AppState& state) -> std::size_t {
                           if (!state.workspaces) return 0;
                           std::lock_guard lock(state.workspaces->mutex);
                           return state.workspaces->items.size();
                         }});
  register_workspace_commands(d);
  register_pty_commands(d, require_byok_text_key);
  media::register_media_commands(d);
  updater::register_updater_commands(d);
  social::register_social_commands(d);
  cli::register_cli_commands(d);
  assistant::register_assistant_commands(d, assistant::AssistantServices{pool, {}});
  {
    // Parts whose module is not in this build give their empty case.
    ecosystem::EcosystemServices eco;
    eco.assistant_section = assistant::assistant_activity_section;
    eco.social_status = social::social_status;
    eco.media_jobs = []() -> Result<ordered_json> {
      TRY(auto jobs, media::list_media_jobs());
      ordered_json out = ordered_json::array();
      for (const auto& job : jobs) out.push_back(media::write_job(job));
      return out;
    };
    eco.detect_cli = []() -> std::optional<ecosystem::CliFound> {
      auto found = cli::detect_cli();
      if (!found) return std::nullopt;
      return ecosystem::CliFound{found->path, found->version};
    };
    // The wallet's fallback without a Velm session: the agent's token, sent through the proxy.
    eco.cli_token = []() -> Result<std::optional<std::string>> { return cli::quelmaris_auth_token(); };
    eco.proxy = [](const std::string& method, const std::string& url, const std::optional<std::string>& token,
                   const std::optional<std::string>& body) -> Result<ecosystem::ProxyReply> {
      TRY(cli::HttpProxyResponse reply, cli::proxy_http_request(method, url, token, body));
      return ecosystem::ProxyReply{reply.ok, reply.status, std::move(reply.body)};
    };
    ecosystem::register_ecosystem_commands(d, std::move(eco));
  }
  {
    ecosystem::SignInServices sign_in;
    sign_in.pool = pool;
    ecosystem::register_sign_in_commands(d, std::move(sign_in));
  }
}

}  // namespace qd::app
