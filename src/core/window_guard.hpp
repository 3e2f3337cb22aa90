#pragma once
// The check made first by every command that acts on accounts, conversations, activity or remote
// services, or on the user's projects and terminals: the caller must be the window `main`
// showing the application's own pages.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qd {

struct CallContext;
struct Command;

inline constexpr std::string_view not_in_app_message = "Open this action in Drelvaunt.";

// Allowed only for the label "main" (exactly) whose page passes has_app_page_host.
Result<void> require_main_window(const std::optional<std::string>& label, std::string_view page_url);
// The same over the caller as the shell captured it when the call arrived.
Result<void> require_main_window(const CallContext& caller);

// The command declared for `main` only: the dispatcher puts the guard in front of its body, so a
// refused call answers the guard's message before any argument is read and does nothing else.
// Works for every kind of command.
Command main_window_only(Command command);

}  // namespace qd
