#include "core/window_guard.hpp"

#include "core/dispatcher.hpp"
#include "core/https_url.hpp"

namespace qd {

bool is_app_page_url(std::string_view page_url) {
  auto page = parse_url(page_url);
  if (!page || !page->host) return false;
  static const std::string app_host = [] {
    auto origin = parse_url(app_origin);
    return origin && origin->host ? *origin->host : std::string("localhost");
  }();
  return *page->host == "localhost" || *page->host == app_host;
}

Result<void> require_main_window(const std::optional<std::string>& label, std::string_view page_url) {
  if (!label || *label != "main") return fail(std::string(not_in_app_message));
  if (!is_app_page_url(page_url)) return fail(std::string(not_in_app_message));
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
