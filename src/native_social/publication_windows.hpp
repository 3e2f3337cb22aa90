#pragma once
// The windows the campaign worker drives: the social console itself and the publication windows
// it treats as browser tabs, with the destination rule that decides which sites they may show.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/host.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "native_social/social_state.hpp"

namespace qd::social {

inline constexpr std::string_view console_page = "social/index.html";
inline constexpr std::string_view console_title = "Quelmaris Drelvaunt · Campaign worker";
inline constexpr double console_width = 760;
inline constexpr double console_height = 860;
inline constexpr std::string_view tab_label_prefix = "social-tab-";
inline constexpr std::string_view tab_title = "Quelmaris · Social account";
inline constexpr double tab_width = 1280;
inline constexpr double tab_height = 900;

inline constexpr std::string_view open_from_app_message = "Open social automation from the application.";
inline constexpr std::string_view console_task_failed_message = "Could not open social automation";
inline constexpr std::string_view missing_destination_message = "Missing destination.";
inline constexpr std::string_view unapproved_create_message = "This is not an approved social or Ostrel destination.";
inline constexpr std::string_view unapproved_update_message = "Unapproved destination.";
inline constexpr std::string_view tab_unknown_message = "The owned publication window is no longer available.";
inline constexpr std::string_view tab_closed_message = "The publication window was closed.";

// An https URL to one of the twelve approved hosts (the platforms' public hosts and the Ostrel
// service's host), on port 443, without user information. Text holding control characters,
// blanks or a backslash is refused before it is parsed, so that this check and the web view
// cannot read two different hosts out of one text.
bool is_approved_destination(std::string_view url);

// Shows and focuses an open console (never reloading it), or opens a new one.
Result<void> show_social_console(AppHost& host, bool focus);

// The label of a registered tab whose window still exists.
Result<std::string> publication_window(AppHost& host, NativeSocialState& state, std::uint64_t tab_id);
// {id, windowId, url, active, status}
Result<ordered_json> tab_info(AppHost& host, NativeSocialState& state, std::uint64_t tab_id);

// The tab id a request names: `tabId` as an unsigned integer; anything else names no tab.
std::optional<std::uint64_t> requested_tab(const json& data);
// The same, or the failure a request for no known tab gets.
Result<std::uint64_t> tab_of(const json& data);

// The six tab and window actions of the local publisher.
Result<ordered_json> tabs_create(AppHost& host, NativeSocialState& state, const json& data);
Result<ordered_json> tabs_get(AppHost& host, NativeSocialState& state, const json& data);
Result<ordered_json> tabs_update(AppHost& host, NativeSocialState& state, const json& data);
Result<ordered_json> tabs_list(AppHost& host, NativeSocialState& state);
Result<ordered_json> window_get(AppHost& host, NativeSocialState& state, const json& data);
Result<ordered_json> window_update(AppHost& host, NativeSocialState& state, const json& data);

}  // namespace qd::social
