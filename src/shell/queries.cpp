// The small read-only queries of the app, window, web-view and path modules.
#include "shell/internal.hpp"

namespace qd::shell {

namespace {

// The json parameter is what lets callers pass braced pairs: value({{"x", 1}, {"y", 2}}) arrives
// here as an object with two members.
Reply value(const json& v) { return reply_value(v); }

// GDK reports geometry in application pixels, so size and position are multiplied by the monitor's
// own scale: 1920 by 1080 at scale 2 is sent as 3840 by 2160. A null monitor becomes JSON null,
// which lets callers pass GDK's result straight in.
json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  GdkRectangle geo{};
  gdk_monitor_get_geometry(monitor, &geo);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return json{{"name", model ? json(model) : json(nullptr)},
              {"size", {{"width", geo.width * scale}, {"height", geo.height * scale}}},
              {"position", {{"x", geo.x * scale}, {"y", geo.y * scale}}},
              {"scaleFactor", scale}};
}

}  // namespace

// Dispatches on module, then on command. Path requests leave first, since they need no window. A
// command that no branch recognises, even within a known module, falls through to the failure at
// the end, so a new command has to return from its own branch.
Reply Shell::Impl::call_query(WindowRec& rec, const PluginCall& call) {
  const std::string& module = call.module;
  const std::string& command = call.command;
  if (auto* request = std::get_if<PathRequest>(&call.args)) return run_path_query(command, *request, path_bases);
  GtkWindow* w = rec.window;
  // Null until the widget is realized, so the uses below check it before asking GDK for state or a
  // monitor.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  // GTK works in application pixels while the page is answered in device pixels, so the sizes and
  // positions below are multiplied by this factor.
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  if (module == "app") {
    if (command == "version") return value(config.version);
    if (command == "name") return value(config.product_name);
    if (command == "identifier") return value(config.identifier);
    if (command == "shell_version") return value("1.0.0");
    if (command == "bundle_type") return value(nullptr);
    if (command == "supports_multiple_windows") return value(true);
    if (command == "register_listener" || command == "remove_listener") return value(nullptr);
  }
  if (module == "window") {
    // With no GDK window the flags are all zero, and the minimized, fullscreen and always-on-top
    // queries answer false rather than fail.
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(w, &x, &y);
    gtk_window_get_size(w, &width, &height);
    GdkDisplay* display = gdk_display_get_default();
    // GTK returns null for a window without a title, and the page gets an empty string instead.
    if (command == "title") return value(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
    // Inner and outer share one answer, taken from gtk_window_get_size: a width of 800 at scale 2
    // is sent as 1600.
    if (command == "inner_size" || command == "outer_size")
      return value({{"width", width * scale}, {"height", height * scale}});
    if (command == "inner_position" || command == "outer_position") return value({{"x", x * scale}, {"y", y * scale}});
    if (command == "scale_factor") return value(scale);
    if (command == "is_visible") return value(gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE);
    if (command == "is_focused") return value(gtk_window_is_active(w) != FALSE);
    if (command == "is_maximized") return value(gtk_window_is_maximized(w) != FALSE);
    if (command == "is_minimized") return value((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (command == "is_fullscreen") return value((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (command == "is_always_on_top") return value((state & GDK_WINDOW_STATE_ABOVE) != 0);
    if (command == "is_resizable" || command == "is_maximizable")
      return value(gtk_window_get_resizable(w) != FALSE);
    if (command == "is_minimizable" || command == "is_enabled") return value(true);
    if (command == "is_decorated") return value(gtk_window_get_decorated(w) != FALSE);
    if (command == "is_closable") return value(gtk_window_get_deletable(w) != FALSE);
    if (command == "theme") {
      gboolean dark = FALSE;
      // This reads the application's preference for a dark variant, not the colours of the theme
      // in use. GLib writes a gboolean through the pointer, so the variable must not become a C++
      // bool, which is smaller.
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return value(dark ? "dark" : "light");
    }
    if (command == "internal_toggle_maximize") {
      // The call only asks the window manager for the change. The reply does not wait for it, so
      // an "is_maximized" query straight afterwards can still give the old state.
      if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
      else gtk_window_maximize(w);
      return value(nullptr);
    }
    if (command == "get_all_windows") {
      json labels = json::array();
      for (const auto& [label, _] : windows) labels.push_back(label);
      return value(labels);
    }
    if (command == "current_monitor")
      return value(gdk ? monitor_json(gdk_display_get_monitor_at_window(display, gdk)) : json(nullptr));
    if (command == "primary_monitor") return value(monitor_json(gdk_display_get_primary_monitor(display)));
    if (command == "available_monitors") {
      json list = json::array();
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
      return value(list);
    }
    if (auto* point = std::get_if<MonitorPoint>(&call.args)) {
      // The reverse of the scaling above: the point comes in device pixels and GDK expects
      // application pixels, so x = 3000 at scale 2 is looked up at 1500. The lower bound of 1
      // keeps the division away from zero.
      const int s = std::max(scale, 1);
      return value(monitor_json(gdk_display_get_monitor_at_point(display, point->x / s, point->y / s)));
    }
    if (command == "cursor_position") {
      GdkSeat* seat = gdk_display_get_default_seat(display);
      // Without a seat the coordinates keep these zeros, so the page still receives a position.
      int cx = 0, cy = 0;
      if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &cx, &cy);
      return value({{"x", cx * scale}, {"y", cy * scale}});
    }
  }
  if (module == "webview") {
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(rec.view), &a);
    if (command == "get_all_webviews") {
      json list = json::array();
      // A web view is listed under the label of its window, so both fields carry the same text.
      for (const auto& [label, _] : windows) list.push_back({{"label", label}, {"windowLabel", label}});
      return value(list);
    }
    if (command == "webview_position") return value({{"x", a.x * scale}, {"y", a.y * scale}});
    if (command == "webview_size") return value({{"width", a.width * scale}, {"height", a.height * scale}});
    if (command == "internal_toggle_devtools") return value(nullptr);  // developer tools are off
  }
  return Reply::failure("Command plugin:" + std::string(module) + "|" + std::string(command) + " not supported on this platform");
}

#if QD_TEST_HOOKS
// Items are separated by ";". For example "a=index.html;remote:b=about:blank" opens app window "a"
// and remote window "b". An item without "=" is skipped and the rest still open.
void Shell::Impl::open_test_windows() {
  // End-to-end runs may ask for extra windows at start: "label=page" opens an app page,
  // "remote:label=url" a remote one.
  const char* requested = std::getenv("QUELMARIS_DRELVAUNT_TEST_WINDOWS");
  if (!requested || !*requested) return;
  std::string all(requested);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(start, end - start);
    // Steps past the separator. After the last item end is the text's size, so start exceeds it
    // and the loop stops.
    start = end + 1;
    bool remote = item.starts_with("remote:");
    if (remote) item.erase(0, 7);
    // Splits at the first "=" only, so later ones, as in a URL's query, stay in the value.
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    WindowOptions w;
    w.label = item.substr(0, eq);
    w.title = w.label;
    w.width = 800;
    w.height = 600;
    if (remote) {
      RemoteWindowRequest r;
      r.label = w.label;
      r.url = item.substr(eq + 1);
      r.title = w.label;
      r.width = 800;
      r.height = 600;
      create_remote_window(std::move(r));
    } else {
      w.page = item.substr(eq + 1);
      create_app_window(w);
    }
  }
}

#endif

}  // namespace qd::shell
