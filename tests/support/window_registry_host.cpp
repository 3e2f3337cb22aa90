/*
 * Answers window requests from a map of labels to FakeWindow records instead of a toolkit. Each
 * public method holds mutex_ for its whole body, so code under test and the test itself may call
 * from different threads. Requests that open or change a window fail while refuse_ is set; queries
 * and the test's own setters ignore it. focused_ names at most one window, and a refused request
 * leaves the counters alone.
 */
#include "support/window_registry_host.hpp"

#include <cmath>

namespace qd::test {

// The caller must hold mutex_; locking here would deadlock, as std::mutex is not recursive. The
// pointer is good until the entry is erased, so it must not be used after the lock is released.
FakeWindow* WindowRegistryHost::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

bool WindowRegistryHost::window_exists(std::string_view label) {
  std::lock_guard lock(mutex_);
  return find(label) != nullptr;
}

bool WindowRegistryHost::window_open_now(std::string_view label) {
  std::lock_guard lock(mutex_);
  return find(label) != nullptr;
}

std::optional<std::string> WindowRegistryHost::window_url(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto* w = find(label)) return w->url;
  return std::nullopt;
}

// An empty url is refused like an unknown label. Only accepted navigations are counted, and
// set_url changes the address without counting.
bool WindowRegistryHost::navigate_window(std::string_view label, std::string_view url) {
  std::lock_guard lock(mutex_);
  auto* w = find(label);
  if (!w || refuse_ || url.empty()) return false;
  w->url = std::string(url);
  ++navigations_;
  return true;
}

bool WindowRegistryHost::try_show_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* w = find(label);
  if (!w || refuse_) return false;
  w->visible = true;
  return true;
}

// Focusing also restores a minimized window, but leaves visible as it was.
bool WindowRegistryHost::try_focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* w = find(label);
  if (!w || refuse_) return false;
  w->minimized = false;
  focused_ = std::string(label);
  return true;
}

// A label that is already open makes the request fail; the existing window is neither replaced nor
// focused. Without opening.focus, the focus stays where it was.
bool WindowRegistryHost::try_open_remote_window(RemoteWindowRequest opening) {
  std::lock_guard lock(mutex_);
  if (find(opening.label) || refuse_) return false;
  FakeWindow w;
  w.url = opening.url;
  w.title = opening.title;
  w.remote = true;
  w.width = opening.width;
  w.height = opening.height;
  w.min_width = opening.min_width;
  w.min_height = opening.min_height;
  w.center = opening.center;
  windows_[opening.label] = w;
  if (opening.focus) focused_ = opening.label;
  ++opened_;
  return true;
}

bool WindowRegistryHost::try_open_app_window(std::string label, std::string page, std::string title, double width,
                                             double height) {
  std::lock_guard lock(mutex_);
  if (find(label) || refuse_) return false;
  FakeWindow w;
  w.url = "drelvaunt://localhost/" + page;
  w.title = std::move(title);
  w.width = width;
  w.height = height;
  windows_[label] = w;
  focused_ = label;
  ++opened_;
  return true;
}

// An unknown label gives nullopt, which differs from false: a known window without the focus.
std::optional<bool> WindowRegistryHost::window_focused(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (!find(label)) return std::nullopt;
  return focused_ && *focused_ == label;
}

std::optional<bool> WindowRegistryHost::window_minimized(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto* w = find(label)) return w->minimized;
  return std::nullopt;
}

// Turns the logical size into physical pixels, rounded to the nearest: 400.3 by 300 at scale 2 is
// 800.6 by 600, returned as 801 by 600.
std::optional<WindowSize> WindowRegistryHost::window_inner_size(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* w = find(label);
  if (!w) return std::nullopt;
  return WindowSize{static_cast<unsigned>(std::lround(w->width * scale_)),
                    static_cast<unsigned>(std::lround(w->height * scale_))};
}

// Unlike try_focus_window, this does not move the focus.
bool WindowRegistryHost::try_unminimize_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* w = find(label);
  if (!w || refuse_) return false;
  w->minimized = false;
  return true;
}

// The new size is stored as given, without comparing it to min_width or min_height.
bool WindowRegistryHost::resize_window(std::string_view label, double width, double height) {
  std::lock_guard lock(mutex_);
  auto* w = find(label);
  if (!w || refuse_) return false;
  w->width = width;
  w->height = height;
  return true;
}

// Replaces a window that has the same label, and changes neither the focus nor the opened count.
void WindowRegistryHost::add_window(const std::string& label, FakeWindow window) {
  std::lock_guard lock(mutex_);
  windows_[label] = std::move(window);
}

void WindowRegistryHost::close(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
  // Otherwise a later window with the same label would appear focused from the start.
  if (focused_ == label) focused_.reset();
}

void WindowRegistryHost::set_url(const std::string& label, const std::string& url) {
  std::lock_guard lock(mutex_);
  if (auto* w = find(label)) w->url = url;
}

// A minimized window gives up the focus, and restoring it does not bring the focus back.
void WindowRegistryHost::minimize(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (auto* w = find(label)) w->minimized = true;
  if (focused_ == label) focused_.reset();
}

// The label is not looked up, so focused() can name a window that does not exist; window_focused
// still answers nullopt for it.
void WindowRegistryHost::set_focus(const std::optional<std::string>& label) {
  std::lock_guard lock(mutex_);
  focused_ = label;
}

void WindowRegistryHost::refuse_requests(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

void WindowRegistryHost::set_scale(int scale) {
  std::lock_guard lock(mutex_);
  scale_ = scale;
}

// Returns a copy, which the test can read after the lock is gone and which later changes do not
// touch.
std::optional<FakeWindow> WindowRegistryHost::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

// The labels come in the map's sorted order, not in the order of opening.
std::vector<std::string> WindowRegistryHost::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, _] : windows_) out.push_back(label);
  return out;
}

std::optional<std::string> WindowRegistryHost::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

std::size_t WindowRegistryHost::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::size_t WindowRegistryHost::navigations() const {
  std::lock_guard lock(mutex_);
  return navigations_;
}

}  // namespace qd::test
