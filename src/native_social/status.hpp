#pragma once
// The campaign worker's status as the main window's views show it (activity, readiness,
// Campaigns page). Read-only: it never writes the state file nor talks to the network.
#include "core/host.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"

namespace qd::social {

inline constexpr std::string_view console_window_label = "social-console";
inline constexpr std::size_t max_status_history = 50;

// SocialStatus, keys in ascending order:
//   accounts  [{account_id, platform, identity, display_name}] by ascending binding key
//   active    the `phase` of the publication under way, or null
//   enabled   `scheduleEnabled` when it is a boolean, else false
//   history   [{id, status, platform, caption, url, message}] from the first 50 publications
//   paired    whether a non-null `pairing` is stored (never the token itself)
//   running   whether the window social-console exists
//   supported false: native publication is not available on this platform
//   worker    the stored `workerStatus`, or null
// Members of unexpected types give these defaults. Fails only with the state file's load
// message (too large, needs recovery, unreadable); it blocks on disk, so call it off the GTK
// thread. `host` answers window_open_now from any thread, without waiting for the GTK thread.
Result<ordered_json> social_status(AppHost& host);

// The same summary of a document already loaded.
ordered_json summarize_device_state(const json& document, bool running);

}  // namespace qd::social
