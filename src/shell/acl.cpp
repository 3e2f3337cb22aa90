/*
 * Holds the table of plugin commands that each window may call, and answers queries against it. A
 * query passes the denied list first, then needs an entry for the command that fits both the
 * page's origin and the window label. The table built here puts nothing on the denied list, so a
 * command is refused simply because it was never granted.
 */
#include "shell/acl.hpp"

#include <algorithm>
#include <initializer_list>

namespace qd::shell {

bool Acl::permits(std::string_view command, std::string_view window_label, bool local_page) const {
  if (std::find(denied.begin(), denied.end(), command) != denied.end()) return false;
  // The map's transparent comparison lets the view be looked up without building a string.
  auto it = allowed.find(command);
  if (it == allowed.end()) return false;
  for (const auto& entry : it->second) {
    // The origin must be equal, not merely sufficient: an entry for remote pages would not serve a
    // local one either.
    if (entry.local != local_page) continue;
    // Labels here hold no wildcard, so a pattern matches exactly one label.
    if (std::find(entry.windows.begin(), entry.windows.end(), window_label) != entry.windows.end()) return true;
  }
  return false;
}

namespace {

// Module "window" with command "title" makes the key "plugin:window|title". Each window gets an
// entry of its own, in the order given, and a second grant of the same command adds entries
// instead of replacing them.
void grant(Acl& acl, std::string_view module, std::initializer_list<const char*> commands,
           std::initializer_list<const char*> windows) {
  for (const char* c : commands) {
    auto& entries = acl.allowed[std::string("plugin:") + std::string(module) + "|" + c];
    for (const char* w : windows) entries.push_back(AclEntry{true, {w}});
  }
}

}  // namespace

Acl resolved_permissions() {
  Acl acl;
  // These labels must match the window labels exactly; a renamed window would lose its grants.
  const auto both = {"main", "social-console"};
  const auto main_only = {"main"};
  grant(acl, "app",
        {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
         "version", "shell_version"},
        both);
  grant(acl, "event", {"emit", "emit_to", "listen", "unlisten"}, both);
  grant(acl, "image", {"from_bytes", "from_path", "new", "rgba", "size"}, both);
  grant(acl, "menu",
        {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
         "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
         "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
         "text"},
        both);
  grant(acl, "path",
        {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}, both);
  grant(acl, "resources", {"close"}, both);
  grant(acl, "tray",
        {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
         "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
        both);
  grant(acl, "webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, both);
  grant(acl, "window",
        {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
         "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
         "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
         "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
         "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"},
        both);
  // From here on only the main window is granted: file dialogs, opening through the shell and the
  // store are refused to the social-console window, as no entry names it.
  grant(acl, "dialog", {"message", "open", "save"}, main_only);
  grant(acl, "shell", {"open"}, main_only);
  grant(acl, "store",
        {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
         "set", "values"},
        main_only);
  return acl;
}

}  // namespace qd::shell
