// What a module may read and change of a window by its label from any thread: focus, the
// minimized state and the inner size.
#include <cmath>

#include "shell/internal.hpp"

namespace qd::shell {

std::optional<bool> Shell::window_focused(std::string_view label) {
  return on_main_and_wait([&]() -> std::optional<bool> {
    WindowRec* rec = impl_->find_window(label);
    if (!rec) return std::nullopt;
    return gtk_window_is_active(rec->window) != FALSE;
  });
}

std::optional<bool> Shell::window_minimized(std::string_view label) {
  return on_main_and_wait([&]() -> std::optional<bool> {
    WindowRec* rec = impl_->find_window(label);
    if (!rec) return std::nullopt;
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(rec->window));
    if (!surface) return false;  // not mapped yet: it cannot be iconified either
    return (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

std::optional<WindowSize> Shell::window_inner_size(std::string_view label) {
  return on_main_and_wait([&]() -> std::optional<WindowSize> {
    WindowRec* rec = impl_->find_window(label);
    if (!rec) return std::nullopt;
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(rec->view), &a);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(rec->window));
    // Before the first allocation GTK reports 1x1; the size asked for is what it will get.
    if (a.width <= 1 && a.height <= 1) gtk_window_get_size(rec->window, &a.width, &a.height);
    return WindowSize{static_cast<unsigned>(std::max(0, a.width) * scale),
                      static_cast<unsigned>(std::max(0, a.height) * scale)};
  });
}

bool Shell::try_unminimize_window(std::string_view label) {
  return on_main_and_wait([&] {
    WindowRec* rec = impl_->find_window(label);
    if (!rec) return false;
    gtk_window_deiconify(rec->window);
    return true;
  });
}

bool Shell::resize_window(std::string_view label, double width, double height) {
  return on_main_and_wait([&] {
    WindowRec* rec = impl_->find_window(label);
    if (!rec || !(width >= 1) || !(height >= 1)) return false;
    gtk_window_resize(rec->window, static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
    return true;
  });
}

}  // namespace qd::shell
