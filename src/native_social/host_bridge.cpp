/*
 * Routes requests from the social console to the functions that carry them out, and turns their
 * results into command replies. Two commands are registered: one opens the console window, the
 * other checks its caller and then picks an operation by the action string. Operations yield
 * either a value or a bare success; null_result and wrap bring both forms to CommandValue. The
 * same NativeSocialState reaches the operations, so a tab made by one action can be found by a
 * later one.
 */
#include "native_social/host_bridge.hpp"

#include <memory>

#include "core/app_info.hpp"
#include "core/app_origin.hpp"
#include "core/app_state.hpp"
#include "core/window_guard.hpp"
#include "native_social/device_state.hpp"
#include "native_social/devtools.hpp"
#include "native_social/publication_windows.hpp"
#include "native_social/relay.hpp"
#include "native_social/status.hpp"
#include "native_social/uploads.hpp"

namespace qd::social {

namespace {

// For operations that succeed without a value: the console receives JSON null, while a failure
// keeps its own error.
Result<CommandValue> null_result(Result<void> done) {
  if (!done) return fail(std::move(done).error());
  return CommandValue(nullptr);
}

// A template because the operations return both json and ordered_json; the ordered form must not
// pass through json, which would sort its keys.
template <class J>
Result<CommandValue> wrap(Result<J> value) {
  if (!value) return fail(std::move(value).error());
  return CommandValue(*value);
}

Result<CommandValue> open_console_body(const Args& a) {
  const auto& label = a.context().window_label;
  // The main window may open the console, and the console may bring itself forward; any other
  // label is refused before a window is touched.
  if (label != "main" && label != console_window_label) return fail(std::string(open_from_app_message));
  TRY_VOID(show_social_console(a.app(), true));
  return CommandValue(nullptr);
}

Result<CommandValue> social_host_body(const SocialServices& services, const Args& a) {
  TRY(std::string action, a.text("action"));
  TRY(json data, a.any("data"));
  const CallContext& caller = a.context();
  // Both tests are needed: the label tells which window is calling, the page URL tells what that
  // window is showing at the time of the call.
  if (caller.window_label != console_window_label || !has_app_page_host(caller.page_url))
    return fail(std::string(console_only_message));
  // The social state is optional in the app state, so it is tested before being dereferenced
  // below.
  if (!a.state().social) return fail(std::string(host_task_failed_message));
  return local_publisher_operation(a.app(), *a.state().social, action, data, services);
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// reply's members.
ordered_json console_info() {
  ordered_json out = ordered_json::object();
  out["product"] = "Quelmaris Drelvaunt";
  out["version"] = std::string(app_version_text);
  out["supported"] = false;
  out["adapterVersion"] = std::string(adapter_version);
  out["platform"] = std::string(platform_text);
  return out;
}

Result<CommandValue> local_publisher_operation(AppHost& host, NativeSocialState& state, std::string_view action,
                                               const json& data, const SocialServices& services) {
  // Actions are compared exactly, and a name that matches none falls through to the
  // unsupported-operation failure at the end. A new action needs its own branch above that line.
  if (action == "info") return CommandValue(console_info());
  if (action == "storage_get") {
    TRY(json document, storage_get(state));
    return CommandValue(document);
  }
  if (action == "storage_set") return null_result(storage_set(state, data));
  if (action == "storage_remove") return null_result(storage_remove(state, data));
  if (action == "download") {
    TRY(std::uint64_t id, save_upload(state, data));
    // The reply is the bare id as a JSON number, not an object around it.
    return CommandValue(json(id));
  }
  if (action == "download_search") {
    TRY(ordered_json found, search_upload(state, data));
    return CommandValue(found);
  }
  if (action == "download_remove") return null_result(remove_upload(state, data));
  if (action == "http") {
    TRY(ordered_json response, device_request(state, data, services.net));
    return CommandValue(response);
  }
  if (action == "tabs_create") return wrap(tabs_create(host, state, data));
  if (action == "tabs_get") return wrap(tabs_get(host, state, data));
  if (action == "tabs_update") return wrap(tabs_update(host, state, data));
  if (action == "tabs_list") return wrap(tabs_list(host, state));
  if (action == "window_get") return wrap(window_get(host, state, data));
  if (action == "window_update") return wrap(window_update(host, state, data));
  if (action == "cdp") return wrap(devtools_command(host, state, data));
  if (action == "debugger_attach") return null_result(debugger_attach(host, state, data));
  if (action == "events") return wrap(drain_devtools_events(state));
  return fail(std::string(unsupported_operation_message));
}

void register_social_commands(Dispatcher& d, SocialServices services) {
  // The handler captures this shared pointer by value, so the network options outlive this
  // function for as long as the registered handler exists.
  auto s = std::make_shared<SocialServices>(std::move(services));
  d.add(Command("open_social_console", open_console_body).failing_with(std::string(console_task_failed_message)));
  d.add(Command("social_host", [s](const Args& a) {
          return social_host_body(*s, a);
        }).failing_with(std::string(host_task_failed_message)));
}

}  // namespace qd::social
