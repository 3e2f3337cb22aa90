#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>

#include "core/app_origin.hpp"
#include "core/paths.hpp"
#include "shell/dialogs.hpp"
#include "shell/internal.hpp"
#include "shell/offline_page.hpp"
#include "shell/web_data.hpp"

namespace qd::shell {

namespace {

// App windows never leave the app's origin: a link, a form, a drop or a script that would take
// the page elsewhere would strand it with every command refused. Remote windows ask their owner.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string_view target = uri ? uri : "";
  if (!rec->app_context) {
    if (rec->on_navigate && rec->on_navigate(std::string(target))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // A remote page may go to other web pages, never to local files or the app's schemes.
    if (target.starts_with("https://") || target.starts_with("http://") || target == "about:blank") return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (is_app_origin_url(target) || target == "about:blank") return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// WebKit emits this for the main frame's own load only. A remote window that could not load its
// page says so in the app's words, with a Retry link that is an ordinary navigation: it passes
// through on_decide_policy and the owner's check like any other, so the page gains nothing.
gboolean on_remote_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer) {
  if (!failing_uri || !shows_offline_page(error)) return FALSE;
  const std::string page = offline_page_html(failing_uri);
  webkit_web_view_load_alternate_html(view, page.c_str(), failing_uri, nullptr);
  return TRUE;  // handled: WebKit's own error page is not shown
}

}  // namespace

WindowRec* Shell::Impl::find_window(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

WindowRec* Shell::Impl::create_app_window(const WindowOptions& window_options) {
  return create_window(window_options, false, std::string(app_origin) + "/" + window_options.page);
}

void Shell::Impl::prepare_remote_folders() {
  // Their own data and cookie store, apart from the app's pages. The sign-in and service windows'
  // session cookies live here: owner-only, folders made before WebKit makes them, and what an
  // earlier start left open to other local users closed. WebKit's own files in them are
  // owner-only through the process's creation mask.
  remote_folders = web_data_folders(config.identifier + "/remote-web");
  if (!remote_folders) return;
  parse_pool->post([folders = *remote_folders] {
    for (const auto& dir : {folders.data, folders.cache}) {
      (void)create_private_directories(dir);  // else WebKit makes them, still under the private mask
      restrict_to_owner(dir);
    }
    restrict_to_owner(folders.data / "cookies.sqlite");
  });
}

WebKitWebContext* Shell::Impl::remote_web_context() {
  if (remote_context) return remote_context;
  const auto& folders = remote_folders;
  remote_context = new_web_context(folders, "the remote pages");
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(remote_context);
  // WebKit keeps cookies in memory only unless told where to store them; sign-ins to remote
  // services would then end with every restart.
  if (folders) {
    const std::string cookies = folders->data.string() + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  g_signal_connect(remote_context, "download-started", G_CALLBACK(on_download_started), nullptr);
  if (options.automation) webkit_web_context_set_automation_allowed(remote_context, FALSE);
  return remote_context;
}

WindowRec* Shell::Impl::create_remote_window(RemoteWindowRequest remote) {
  WindowOptions window_options;
  window_options.label = remote.label;
  window_options.title = remote.title;
  window_options.width = remote.width;
  window_options.height = remote.height;
  window_options.min_width = remote.min_width;
  window_options.min_height = remote.min_height;
  window_options.focus = remote.focus;
  window_options.center = remote.center;
  WindowRec* rec = create_window(window_options, true, remote.url);
  if (rec) {
    rec->on_navigate = std::move(remote.on_navigate);
    rec->on_closed = std::move(remote.on_closed);
  }
  return rec;
}

WindowRec* Shell::Impl::create_window(const WindowOptions& window_options, bool remote, const std::string& url) {
  if (find_window(window_options.label)) return nullptr;  // labels are unique
  auto rec = std::make_unique<WindowRec>();
  rec->label = window_options.label;
  rec->app_context = !remote;
  GPtr<WebKitUserContentManager> ucm_ref(webkit_user_content_manager_new());  // the view takes its own
  WebKitUserContentManager* ucm = ucm_ref.get();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                            remote ? remote_web_context() : app_context, "user-content-manager", ucm,
                                            "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  rec->view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The pages are panels of text and terminals. Composited layers cost the web process over
  // 100 MiB more where GL is rendered in software, for no visible gain here.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (std::getenv("QUELMARIS_DRELVAUNT_CONSOLE_TO_STDOUT") || options.automation)
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  GtkWidget* window = gtk_application_window_new(app.get());
  rec->window = GTK_WINDOW(window);
  gtk_window_set_title(rec->window, window_options.title.c_str());
  gtk_window_set_default_size(rec->window, static_cast<int>(window_options.width), static_cast<int>(window_options.height));
  if (window_options.min_width || window_options.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(window_options.min_width.value_or(0));
    geometry.min_height = static_cast<int>(window_options.min_height.value_or(0));
    gtk_window_set_geometry_hints(rec->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (window_options.center) gtk_window_set_position(rec->window, GTK_WIN_POS_CENTER);
  // The window manager reads this when the window maps; later is too late.
  if (!window_options.focus) gtk_window_set_focus_on_map(rec->window, FALSE);
  if (config.icon_rgba.size() >= 4) {
    int side = 1;
    while (static_cast<size_t>(side + 1) * (side + 1) * 4 <= config.icon_rgba.size()) ++side;
    GPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(config.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, side, side,
                                                  side * 4, nullptr, nullptr));
    if (icon) gtk_window_set_icon(rec->window, icon.get());
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  WindowRec* raw = rec.get();
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(view, "create", G_CALLBACK(on_create), raw);
  if (remote) g_signal_connect(view, "load-failed", G_CALLBACK(on_remote_load_failed), raw);
  if (!remote) {
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), raw);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), raw);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), raw);
  }
  g_signal_connect(view, "script-dialog",
                   G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
                     auto* rec = static_cast<WindowRec*>(data);
                     auto* impl = static_cast<Shell::Impl*>(g_object_get_data(G_OBJECT(rec->window), "qd-impl"));
                     return impl->on_script_dialog(*rec, dialog);
                   }),
                   raw);
  g_object_set_data(G_OBJECT(window), "qd-impl", this);
  // A close from the page or the automation session destroys the window, as a close request would.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     auto* rec = static_cast<WindowRec*>(data);
                     auto* impl = static_cast<Shell::Impl*>(g_object_get_data(G_OBJECT(rec->window), "qd-impl"));
                     if (impl->callbacks.on_window_event)
                       impl->callbacks.on_window_event(*impl->self, rec->label, WindowEvent::CloseRequested);
                     gtk_widget_destroy(GTK_WIDGET(rec->window));
                   }),
                   raw);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* rec = static_cast<WindowRec*>(data);
                     auto* impl = static_cast<Shell::Impl*>(g_object_get_data(G_OBJECT(rec->window), "qd-impl"));
                     if (impl->callbacks.may_close && !impl->callbacks.may_close(*impl->self, rec->label))
                       return TRUE;  // kept, for now
                     if (impl->callbacks.on_window_event)
                       impl->callbacks.on_window_event(*impl->self, rec->label, WindowEvent::CloseRequested);
                     return FALSE;  // the close goes ahead
                   }),
                   raw);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* rec = static_cast<WindowRec*>(data);
                     auto* impl = static_cast<Shell::Impl*>(g_object_get_data(G_OBJECT(rec->window), "qd-impl"));
                     std::string label = rec->label;
                     auto on_closed = std::move(rec->on_closed);
                     if (impl->callbacks.on_window_event)
                       impl->callbacks.on_window_event(*impl->self, label, WindowEvent::Destroyed);
                     impl->windows.erase(label);
                     {
                       std::lock_guard lock(impl->open_labels_mutex);
                       impl->open_labels.erase(label);
                     }
                     if (on_closed) on_closed();
                   }),
                   raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* rec = static_cast<WindowRec*>(data);
                     auto* impl = static_cast<Shell::Impl*>(g_object_get_data(G_OBJECT(rec->window), "qd-impl"));
                     // Once the first app page has loaded (gl_hint.cpp says why not before).
                     if (event == WEBKIT_LOAD_FINISHED && rec->app_context) impl->start_gl_probe();
                     // A new document starts with no listeners of its own, with no part of a
                     // message the one before it left unfinished, and with none of its replies.
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     rec->listens.clear();
                     impl->forget_document_calls(*rec);
                     // What was on its way to the page before goes to no one now, and the engine
                     // does not always complete those calls (it may keep the old page suspended in
                     // its cache): a producer they hold goes on.
                     std::vector<std::weak_ptr<PendingDelivery>> gone;
                     gone.swap(rec->deliveries);
                     for (auto& d : gone)
                       if (auto delivery = d.lock()) delivery->settle();
                   }),
                   raw);

  if (!remote) attach_bridge(*raw, webkit_web_view_get_user_content_manager(view));
  windows[window_options.label] = std::move(rec);
  {
    std::lock_guard lock(open_labels_mutex);
    open_labels.insert(window_options.label);
  }

  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (window_options.visible) gtk_widget_show(window);
  return raw;
}
Result<bool> Shell::is_window_visible(std::string_view label) {
  WindowRec* rec = impl_->find_window(label);
  if (!rec) return fail("window not found");
  return gtk_widget_get_visible(GTK_WIDGET(rec->window)) != FALSE;
}
bool Shell::window_exists(std::string_view label) {
  return on_main_and_wait([&] { return impl_->find_window(label) != nullptr; });
}

bool Shell::window_open_now(std::string_view label) {
  std::lock_guard lock(impl_->open_labels_mutex);
  return impl_->open_labels.contains(label);
}

void Shell::show_window(std::string_view label) {
  Impl* impl = impl_.get();
  post_main([impl, l = std::string(label)] {
    if (auto* rec = impl->find_window(l)) gtk_widget_show(GTK_WIDGET(rec->window));
  });
}

void Shell::unminimize_window(std::string_view label) {
  Impl* impl = impl_.get();
  post_main([impl, l = std::string(label)] {
    if (auto* rec = impl->find_window(l)) gtk_window_deiconify(rec->window);
  });
}

void Shell::focus_window(std::string_view label) {
  Impl* impl = impl_.get();
  post_main([impl, l = std::string(label)] {
    if (auto* rec = impl->find_window(l)) gtk_window_present(rec->window);
  });
}

std::optional<std::string> Shell::window_url(std::string_view label) {
  return on_main_and_wait([&]() -> std::optional<std::string> {
    WindowRec* rec = impl_->find_window(label);
    if (!rec) return std::nullopt;
    const char* uri = webkit_web_view_get_uri(rec->view);
    return std::string(uri ? uri : "");
  });
}

// The page's own navigation policy still applies: a remote window goes only to web pages, an
// app window only to the app's origin.
bool Shell::navigate_window(std::string_view label, std::string_view url) {
  return on_main_and_wait([&] {
    WindowRec* rec = impl_->find_window(label);
    if (!rec || url.empty()) return false;
    webkit_web_view_load_uri(rec->view, std::string(url).c_str());
    return true;
  });
}

bool Shell::try_show_window(std::string_view label) {
  return on_main_and_wait([&] {
    WindowRec* rec = impl_->find_window(label);
    if (!rec) return false;
    gtk_widget_show(GTK_WIDGET(rec->window));
    return true;
  });
}

bool Shell::try_focus_window(std::string_view label) {
  return on_main_and_wait([&] {
    WindowRec* rec = impl_->find_window(label);
    if (!rec) return false;
    gtk_window_present(rec->window);
    return true;
  });
}

bool Shell::try_open_remote_window(RemoteWindowRequest window_options) {
  return on_main_and_wait([&] {
    if (impl_->find_window(window_options.label)) return false;
    return impl_->create_remote_window(std::move(window_options)) != nullptr;
  });
}

bool Shell::try_open_app_window(std::string label, std::string page, std::string title, double width,
                                double height) {
  return on_main_and_wait([&] {
    if (impl_->find_window(label)) return false;
    WindowOptions window_options;
    window_options.label = label;
    window_options.page = page;
    window_options.title = title;
    window_options.width = width;
    window_options.height = height;
    WindowRec* rec = impl_->create_app_window(window_options);
    if (!rec) return false;
    gtk_window_present(rec->window);
    return true;
  });
}

void Shell::ask(std::string_view label, const MessageRequest& request, std::function<void(bool)> done) {
  auto* rec = impl_->find_window(label);
  if (!rec) return done(false);
  show_message(rec->window, request, std::move(done));
}

void Shell::close_window(std::string_view label) {
  Impl* impl = impl_.get();
  post_main([impl, l = std::string(label)] {
    if (auto* rec = impl->find_window(l)) gtk_window_close(rec->window);
  });
}

}  // namespace qd::shell
