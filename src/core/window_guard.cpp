/*
 * Refuses a call unless it carries the exact label `main` and a page URL that passes
 * has_app_page_host; both refusals give the same message.
 */
#include "core/window_guard.hpp"

#include "core/app_origin.hpp"
#include "core/dispatcher.hpp"

namespace qd {

Result<void> require_main_window(const std::optional<std::string>& label, std::string_view page_url) {
  // A call with no label at all is refused too.
  if (!label || *label != "main") return fail(std::string(not_in_app_message));
  if (!has_app_page_host(page_url)) return fail(std::string(not_in_app_message));
  return {};
}

Result<void> require_main_window(const CallContext& caller) {
  return require_main_window(caller.window_label, caller.page_url);
}

Command main_window_only(Command command) { return std::move(command).callable_from(Callers::MainWindow); }

}  // namespace qd
