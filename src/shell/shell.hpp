#pragma once
// Our webview application shell over GTK 3 and WebKit2GTK: the application and its single
// instance, windows by label, the app and remote web contexts, the packed-file and asset
// schemes, the command bridge with its permission check, events and the plugins.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/host.hpp"
#include "core/result.hpp"
#include "shell/acl.hpp"
#include "shell/asset_table.hpp"

namespace qd {
class Dispatcher;
struct AppState;
class TaskPool;
}  // namespace qd

namespace qd::shell {

struct WindowOptions {
  std::string label = "main";
  std::string page = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool visible = true;
  // false: mapped without taking the input focus from the window that has it.
  bool focus = true;
  bool center = false;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowOptions> windows;
  std::string csp;
  const AssetTable* assets = nullptr;
  std::span<const unsigned char> icon_rgba;  // square, 4 bytes per pixel
  // The targets the open operation hands to the desktop opener, and the pattern they follow as
  // the refusal names it. No test of the target at all refuses every one.
  std::string opener_pattern;
  std::function<bool(std::string_view)> opener_allows;
  Acl acl;
};

enum class WindowEvent { CloseRequested, Destroyed };
enum class RunEvent { Ready, ExitRequested, Exit };

class Shell;
struct MessageRequest;  // shell/dialogs.hpp

struct ShellCallbacks {
  std::function<void(Shell&, const std::vector<std::string>& args, const std::string& cwd)> on_second_instance;
  std::function<void(Shell&, std::string_view label, WindowEvent)> on_window_event;
  // Asked before a close request goes ahead; false keeps the window (and whoever answered false
  // may close it later, e.g. once a question was answered). None: every close goes ahead.
  std::function<bool(Shell&, std::string_view label)> may_close;
  std::function<void(Shell&)> setup;
  std::function<void(Shell&, RunEvent)> on_run_event;
};

struct ShellOptions {
  // Driven by WebDriver: non-unique, the main view is handed to the automation session.
  bool automation = false;
};

class Shell : public AppHost {
 public:
  static Result<std::unique_ptr<Shell>> create(ShellConfig config, ShellCallbacks callbacks, Dispatcher* dispatcher,
                                               AppState* state, ShellOptions options);
  ~Shell() override;

  // Runs the event loop; returns the exit code.
  int run(int argc, char** argv);

  // Main thread only.
  Result<bool> is_window_visible(std::string_view label);

  // AppHost
  void emit(std::string_view event, nlohmann::json payload, std::optional<std::string> target = {}) override;
  void emit_with_ack(std::string_view event, nlohmann::json payload, std::optional<std::string> target,
                     std::function<void()> delivered) override;
  void request_exit(int code) override;
  void allow_asset_file(const std::filesystem::path& path) override;
  bool window_exists(std::string_view label) override;
  bool window_open_now(std::string_view label) override;
  void show_window(std::string_view label) override;
  void unminimize_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  void close_window(std::string_view label) override;
  // A native question over the window label; done gets whether the person confirmed, false
  // when there is no such window. Main thread only.
  void ask(std::string_view label, const MessageRequest& request, std::function<void(bool)> done);
  std::optional<std::string> window_url(std::string_view label) override;
  bool navigate_window(std::string_view label, std::string_view url) override;
  bool try_show_window(std::string_view label) override;
  bool try_focus_window(std::string_view label) override;
  bool try_open_remote_window(RemoteWindowRequest window_options) override;
  bool try_open_app_window(std::string label, std::string page, std::string title, double width,
                           double height) override;
  // window_state.cpp
  std::optional<bool> window_focused(std::string_view label) override;
  std::optional<bool> window_minimized(std::string_view label) override;
  std::optional<WindowSize> window_inner_size(std::string_view label) override;
  bool try_unminimize_window(std::string_view label) override;
  bool resize_window(std::string_view label, double width, double height) override;

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs fn on the GTK main thread (at once when already on it).
void post_main(std::function<void()> fn);

}  // namespace qd::shell
