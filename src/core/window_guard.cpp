#include "core/window_guard.hpp"

#include "core/app_origin.hpp"
#include "core/dispatcher.hpp"

namespace qd {

Result<void> require_main_window(const std::optional<std::string>& label, std::string_view page_url) {
  if (!label || *label != "main") return fail(std::string(not_in_app_message));
  if (!has_app_page_host(page_url)) return fail(std::string(not_in_app_message));
  return {};
}

Result<void> require_main_window(const CallContext& caller) {
  return require_main_window(caller.window_label, caller.page_url);
}

Command main_window_only(Command command) {
  command.body = [inner = std::move(command.body)](const Args& a, Responder answer) {
    if (auto allowed = require_main_window(a.context()); !allowed) return answer(fail(allowed.error()));
    inner(a, std::move(answer));
  };
  return command;
}

}  // namespace qd
