#pragma once
// What command bodies may ask of the running application. The shell implements it over GTK;
// tests implement it with plain recorders, so bodies run without a display.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/desktop_opener.hpp"
#include "core/result.hpp"

namespace qd {

// A window whose page is of another origin (sign-in, services, publications, result viewer): it
// lives in the remote web context, with no bridge, no app schemes and its own cookie store.
struct RemoteWindowRequest {
  std::string label;
  std::string url;
  std::string title;
  double width = 1100;
  double height = 800;
  // Called on the main thread for every navigation of the window's page; returning true stops it.
  std::function<bool(const std::string& uri)> on_navigate;
  // Called on the main thread once the window has gone.
  std::function<void()> on_closed;
  // Whether the new window takes the input focus; false leaves it with the window that has it.
  bool focus = true;
  // The smallest inner size the user may give it, in logical pixels.
  std::optional<double> min_width{};
  std::optional<double> min_height{};
  // Placed at the centre of its screen rather than where the window manager puts new windows.
  bool center = false;
};

// The inner (content) size of a window in physical pixels: its allocation times its scale.
struct WindowSize {
  unsigned width = 0;
  unsigned height = 0;
};

class AppHost {
 public:
  virtual ~AppHost() = default;

  // Pushes an event to the pages that listen for it: every listening window when target is
  // empty, else only the window with that label. Callable from any thread; delivery order per
  // event source is kept.
  virtual void emit(std::string_view event, nlohmann::json payload, std::optional<std::string> target = {}) = 0;

  // Like emit, and calls delivered (on the main thread) once every page it went to has run its
  // listeners for it, or at once when no page listens. Producers of bulk output (terminals) keep
  // a bounded number of these in flight instead of queueing without limit.
  virtual void emit_with_ack(std::string_view event, nlohmann::json payload, std::optional<std::string> target,
                             std::function<void()> delivered) = 0;

  // Ends the event loop with this exit code. Callable from any thread.
  virtual void request_exit(int code) = 0;

  // Lets pages load this file over the local-file scheme. Callable from any thread.
  virtual void allow_asset_file(const std::filesystem::path& path) = 0;
  // The same for a caller that must know the file went in: only an absolute path to an existing
  // regular file is added; anything else is refused with a message and leaves the scope as it was.
  virtual Result<void> add_asset_scope_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!path.is_absolute() || !std::filesystem::is_regular_file(path, ec))
      return fail("Could not allow this file in the preview scope");
    allow_asset_file(path);
    return {};
  }

  // Hands a file or address to the desktop opener; its start failure's text when it could not
  // be started. Callable from any thread; never waits for the opened application.
  virtual Result<void> open_with_desktop(const std::string& target) { return open_with_desktop_opener(target); }

  // Window requests; callable from any thread, carried out on the main thread.
  virtual bool window_exists(std::string_view label) = 0;
  // Whether the window is open as the main thread last left its registry, without waiting for
  // that thread: for a status read, which acts on nothing and is asked every few seconds. A
  // request posted just before it may not be in yet; anything that acts on the answer asks
  // window_exists.
  virtual bool window_open_now(std::string_view label) { return window_exists(label); }
  virtual void show_window(std::string_view label) = 0;
  virtual void unminimize_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;
  virtual void close_window(std::string_view label) = 0;

  // The address the window's page shows now; nothing when there is no such window.
  virtual std::optional<std::string> window_url(std::string_view /*label*/) { return std::nullopt; }

  // Window requests that answer whether they were carried out: false when there is no such
  // window (or, for opening, one of that label exists already) or the toolkit refused. Callable
  // from any thread; off the main thread they wait for it.
  virtual bool navigate_window(std::string_view /*label*/, std::string_view /*url*/) { return false; }
  virtual bool try_show_window(std::string_view /*label*/) { return false; }
  virtual bool try_focus_window(std::string_view /*label*/) { return false; }
  virtual bool try_open_remote_window(RemoteWindowRequest) { return false; }
  // An app page in a new window, shown and focused; false when the label is in use.
  virtual bool try_open_app_window(std::string /*label*/, std::string /*page*/, std::string /*title*/,
                                   double /*width*/, double /*height*/) {
    return false;
  }

  // The state of a window by label; nothing when there is no such window. Callable from any
  // thread; off the main thread they wait for it.
  virtual std::optional<bool> window_focused(std::string_view /*label*/) { return std::nullopt; }
  virtual std::optional<bool> window_minimized(std::string_view /*label*/) { return std::nullopt; }
  virtual std::optional<WindowSize> window_inner_size(std::string_view /*label*/) { return std::nullopt; }
  // Brings a minimized window back; false when there is no such window.
  virtual bool try_unminimize_window(std::string_view /*label*/) { return false; }
  // Sets the inner size in logical pixels; false when there is no such window.
  virtual bool resize_window(std::string_view /*label*/, double /*width*/, double /*height*/) { return false; }
};

}  // namespace qd
