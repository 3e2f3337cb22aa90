#pragma once
// DevTools commands for publication windows. Only thirteen methods, only into windows this
// process owns that still show an approved site, and a file selection only of an upload this
// process wrote. WebKitGTK offers no DevTools channel into a view, so the last step, handing the
// command to the page, reports that native publication is not available here.
#include <string_view>

#include "core/host.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "native_social/social_state.hpp"

namespace qd::social {

inline constexpr std::string_view missing_method_message = "Missing native method.";
inline constexpr std::string_view unsupported_native_action_message = "Unsupported native action.";
inline constexpr std::string_view missing_owned_upload_message = "Missing owned upload.";
inline constexpr std::string_view not_owned_upload_message =
    "Only this executor's verified temporary upload may be selected.";
inline constexpr std::string_view unapproved_site_message = "The social window changed to an unapproved site.";
inline constexpr std::string_view devtools_unavailable_message =
    "Native social publication currently requires the Windows WebView2 build.";
inline constexpr std::string_view events_unavailable_message = "Native publication is not available on this runtime.";

bool is_allowed_devtools_method(std::string_view method);

// The platform's channel into a web view; none on this one.
Result<json> forward_devtools_command(AppHost& host, std::string_view label, std::string_view method,
                                      const json& params);
Result<void> attach_debugger_events(AppHost& host, std::string_view label, std::uint64_t tab_id,
                                    const std::shared_ptr<EventQueue>& events);

// cdp, debugger_attach and events.
Result<json> devtools_command(AppHost& host, NativeSocialState& state, const json& data);
Result<void> debugger_attach(AppHost& host, NativeSocialState& state, const json& data);
Result<json> drain_devtools_events(NativeSocialState& state);

}  // namespace qd::social
