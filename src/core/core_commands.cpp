#include "core/core_commands.hpp"

#include <memory>

#include "core/app_state.hpp"
#include "core/diagnostics.hpp"
#include "core/dispatcher.hpp"
#include "core/settings.hpp"
#include "core/text_provider_key.hpp"
#include "core/window_guard.hpp"

namespace qd {

namespace {

constexpr std::string_view settings_lane = "settings";

Result<SettingsSlot*> settings_of(AppState& state) {
  if (!state.settings) return fail("Settings are not available");
  return state.settings.get();
}

}  // namespace

void register_core_commands(Dispatcher& table, CoreCommandSources sources) {
  // The settings name the programs main's terminals start, the text provider's address and key
  // decide where the user's requests and key go, and a support file holds the settings and the
  // log: only the application's own pages in `main` may read or change them.
  struct Guarded {
    Dispatcher& table;
    void add(Command command) { table.add(main_window_only(std::move(command))); }
  } dispatcher{table};
  // Saves write the file off the GTK thread. The read shares the save's lane so that a read
  // after a save sees it, as it did when both ran on the calling thread.
  dispatcher.add(Command("settings_get", [](const Args& a) -> Result<CommandValue> {
                   TRY(SettingsSlot * slot, settings_of(a.state()));
                   return settings_to_json(settings_get(*slot));
                 })
                     .on(Executor::lane(std::string(settings_lane)))
                     .touching({Touch::store("settings")}));

  dispatcher.add(Command("settings_save", [](const Args& a) -> Result<CommandValue> {
                   TRY(SettingsSlot * slot, settings_of(a.state()));
                   TRY(AppSettings settings, a.record<AppSettings>("settings", decode_settings));
                   TRY(AppSettings saved, apply_settings(*slot, std::move(settings)));
                   return settings_to_json(saved);
                 })
                     .on(Executor::lane(std::string(settings_lane)))
                     .touching({Touch::store("settings")}));

  dispatcher.add(Command("get_byok_status", [](const Args&) -> Result<CommandValue> {
                   TRY(auto status, byok_text_status());
                   return byok_status_to_json(status);
                 })
                     .failing_with("BYOK status task failed to complete: the task ended unexpectedly")
                     .touching(text_provider_key_reach()));

  dispatcher.add(Command("set_byok_config", [](const Args& a) -> Result<CommandValue> {
                   ByokConfigUpdate update;
                   TRY(update.api_key, a.opt_text("apiKey"));
                   TRY(update.base_url, a.text("baseUrl"));
                   TRY(update.model, a.text("model"));
                   // Optional in the command table; an absent flag keeps the stored key.
                   TRY(auto clear, a.opt_boolean("clearApiKey"));
                   update.clear_api_key = clear.value_or(false);
                   TRY(auto status, set_byok_text_config(update));
                   return byok_status_to_json(status);
                 })
                     .failing_with("BYOK save task failed to complete: the task ended unexpectedly")
                     .touching(text_provider_key_reach()));

  auto shared = std::make_shared<CoreCommandSources>(std::move(sources));
  dispatcher.add(Command("export_diagnostics", [shared](const Args& a) -> Result<CommandValue> {
                   TRY(SettingsSlot * slot, settings_of(a.state()));
                   DiagnosticsInputs inputs;
                   // One lock at a time: the settings copy, then the workspace count.
                   inputs.settings = settings_get(*slot);
                   inputs.workspace_count = shared->workspace_count ? shared->workspace_count(a.state()) : 0;
                   TRY(auto path, export_diagnostics(inputs));
                   return json(path);
                 }).on(Executor::lane("diagnostics")));
}

}  // namespace qd
