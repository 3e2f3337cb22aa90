/*
 * Screens a DevTools command before it may reach a publication window, and hands queued debugger
 * events to the console. A command passes in turn the method list, the upload ownership test, the
 * tab lookup and the approved-site test; the first failure is returned and the later steps do not
 * run. Forwarding fails on this platform, so a command that passes them all still ends in an
 * error. Uploads, attached tabs and events are shared through NativeSocialState, each behind its
 * own lock.
 */
#include "native_social/devtools.hpp"

#include <array>

#include "core/json_member.hpp"

#include "native_social/publication_windows.hpp"
#include "native_social/uploads.hpp"

namespace qd::social {

namespace {

constexpr std::array<std::string_view, 13> kMethods = {
    "DOM.focus",           "Page.enable",           "DOM.getDocument",        "DOM.describeNode",
    "Input.insertText",    "Page.getFrameTree",     "DOM.querySelectorAll",   "DOM.setFileInputFiles",
    "Runtime.callFunctionOn", "Input.dispatchKeyEvent", "Page.createIsolatedWorld", "Input.dispatchMouseEvent",
    "Page.setInterceptFileChooserDialog"};

}  // namespace

bool is_allowed_devtools_method(std::string_view method) {
  // The match is exact and case-sensitive: "DOM.focus" passes, "dom.focus" does not.
  for (auto m : kMethods)
    if (m == method) return true;
  return false;
}

Result<json> forward_devtools_command(AppHost&, std::string_view, std::string_view, const json&) {
  return fail(std::string(devtools_unavailable_message));
}

Result<void> attach_debugger_events(AppHost&, std::string_view, std::uint64_t, const std::shared_ptr<EventQueue>&) {
  return fail(std::string(events_unavailable_message));
}

Result<json> devtools_command(AppHost& host, NativeSocialState& state, const json& data) {
  const json* method = member(data, "method");
  if (!method || !method->is_string()) return fail(std::string(missing_method_message));
  const std::string& name = method->get_ref<const std::string&>();
  if (!is_allowed_devtools_method(name)) return fail(std::string(unsupported_native_action_message));
  const json* given = member(data, "params");
  const json params = given ? *given : json::object();
  if (name == "DOM.setFileInputFiles") {
    // The guard lives in this block alone, so uploads are unlocked before publication_window locks
    // the tab table.
    TRY(auto uploads, state.uploads.lock());
    const json* files = member(params, "files");
    if (!files || !files->is_array()) return fail(std::string(missing_owned_upload_message));
    if (!is_owned_upload_selection(*uploads, *files)) return fail(std::string(not_owned_upload_message));
  }
  TRY(std::uint64_t id, tab_of(data));
  TRY(std::string label, publication_window(host, state, id));
  // Read afresh for every command, since the page may have navigated since the tab was opened.
  auto url = host.window_url(label);
  if (!url) return fail(std::string(tab_closed_message));
  if (!is_approved_destination(*url)) return fail(std::string(unapproved_site_message));
  return forward_devtools_command(host, label, name, params);
}

Result<void> debugger_attach(AppHost& host, NativeSocialState& state, const json& data) {
  TRY(std::uint64_t id, tab_of(data));
  TRY(std::string label, publication_window(host, state, id));
  {
    TRY(auto tabs, state.debugger_tabs.lock());
    // A repeated attach succeeds without attaching twice. The id is inserted only after attaching
    // worked, so a failed attempt can be retried.
    if (tabs->contains(id)) return {};
  }
  TRY_VOID(attach_debugger_events(host, label, id, state.events));
  TRY(auto tabs, state.debugger_tabs.lock());
  tabs->insert(id);
  return {};
}

Result<json> drain_devtools_events(NativeSocialState& state) {
  TRY(auto queue, state.events->lock());
  json out = json::array();
  for (auto& e : *queue) out.push_back(std::move(e));
  // Moving leaves hollow entries behind, so the queue is cleared under the same lock; a second
  // drain returns [] until new events arrive.
  queue->clear();
  return out;
}

}  // namespace qd::social
