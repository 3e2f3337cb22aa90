#pragma once
// An AppHost that keeps a registry of windows in memory, so that bodies which open, inspect,
// navigate and resize windows run under GoogleTest without GTK. A test plays the user and the
// pages: it closes windows, navigates them, minimizes them and moves the focus.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/headless_host.hpp"

namespace qd::test {

struct FakeWindow {
  std::string url;
  std::string title;
  bool remote = false;
  bool visible = true;
  bool minimized = false;
  double width = 0;   // logical
  double height = 0;  // logical
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool center = false;
};

class WindowRegistryHost : public QuietHost {
 public:
  bool window_exists(std::string_view label) override;
  bool window_open_now(std::string_view label) override;
  std::optional<std::string> window_url(std::string_view label) override;
  bool navigate_window(std::string_view label, std::string_view url) override;
  bool try_show_window(std::string_view label) override;
  bool try_focus_window(std::string_view label) override;
  bool try_open_remote_window(RemoteWindowRequest opening) override;
  bool try_open_app_window(std::string label, std::string page, std::string title, double width,
                           double height) override;
  std::optional<bool> window_focused(std::string_view label) override;
  std::optional<bool> window_minimized(std::string_view label) override;
  std::optional<WindowSize> window_inner_size(std::string_view label) override;
  bool try_unminimize_window(std::string_view label) override;
  bool resize_window(std::string_view label, double width, double height) override;

  // The test's side.
  void add_window(const std::string& label, FakeWindow window);
  void close(const std::string& label);
  void set_url(const std::string& label, const std::string& url);
  void minimize(const std::string& label);
  void set_focus(const std::optional<std::string>& label);
  // Every window request fails from now on (a toolkit that refuses).
  void refuse_requests(bool refuse);
  void set_scale(int scale);
  std::optional<FakeWindow> window(const std::string& label) const;
  std::vector<std::string> labels() const;
  std::optional<std::string> focused() const;
  // How many windows were ever opened, and how many navigations were asked for.
  std::size_t opened() const;
  std::size_t navigations() const;

 private:
  FakeWindow* find(std::string_view label);
  mutable std::mutex mutex_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::optional<std::string> focused_;
  bool refuse_ = false;
  int scale_ = 1;
  std::size_t opened_ = 0;
  std::size_t navigations_ = 0;
};

}  // namespace qd::test
