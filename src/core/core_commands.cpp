#include "core/core_commands.hpp"

#include <memory>

#include "core/app_state.hpp"
#include "core/diagnostics.hpp"
#include "core/dispatcher.hpp"
#include "core/key_store.hpp"
#include "core/settings.hpp"

namespace qd {

namespace {

Result<SettingsSlot*> settings_of(AppState& state) {
  if (!state.settings) return fail("Settings are not available");
  return state.settings.get();
}

json to_reply(const ordered_json& value) { return json::parse(value.dump()); }

}  // namespace

void register_core_commands(Dispatcher& dispatcher, CoreCommandSources sources) {
  dispatcher.add({"settings_get", CommandKind::Sync,
                  [](const Args& a) -> Result<json> {
                    TRY(SettingsSlot * slot, settings_of(a.state()));
                    return to_reply(settings_to_json(settings_get(*slot)));
                  },
                  {}});

  dispatcher.add({"settings_save", CommandKind::Sync,
                  [](const Args& a) -> Result<json> {
                    TRY(SettingsSlot * slot, settings_of(a.state()));
                    TRY(AppSettings settings, a.record<AppSettings>("settings", decode_settings));
                    TRY(AppSettings saved, apply_settings(*slot, std::move(settings)));
                    return to_reply(settings_to_json(saved));
                  },
                  {}});

  dispatcher.add({"get_byok_status", CommandKind::Async,
                  [](const Args&) -> Result<json> {
                    TRY(auto status, byok_text_status());
                    return to_reply(byok_status_to_json(status));
                  },
                  "BYOK status task failed to complete: the task ended unexpectedly"});

  dispatcher.add({"set_byok_config", CommandKind::Async,
                  [](const Args& a) -> Result<json> {
                    ByokConfigUpdate update;
                    TRY(update.api_key, a.opt_text("apiKey"));
                    TRY(update.base_url, a.text("baseUrl"));
                    TRY(update.model, a.text("model"));
                    // Optional in the command table; an absent flag keeps the stored key.
                    TRY(auto clear, a.opt_boolean("clearApiKey"));
                    update.clear_api_key = clear.value_or(false);
                    TRY(auto status, set_byok_text_config(update));
                    return to_reply(byok_status_to_json(status));
                  },
                  "BYOK save task failed to complete: the task ended unexpectedly"});

  auto shared = std::make_shared<CoreCommandSources>(std::move(sources));
  dispatcher.add({"export_diagnostics", CommandKind::Sync,
                  [shared](const Args& a) -> Result<json> {
                    TRY(SettingsSlot * slot, settings_of(a.state()));
                    DiagnosticsInputs inputs;
                    // One lock at a time: the settings copy, then the workspace count.
                    inputs.settings = settings_get(*slot);
                    inputs.workspace_count = shared->workspace_count ? shared->workspace_count(a.state()) : 0;
                    TRY(auto path, export_diagnostics(inputs));
                    return path;
                  },
                  {}});
}

}  // namespace qd
