#pragma once
// What command bodies may ask of the running application. The shell implements it over GTK;
// tests implement it with plain recorders, so bodies run without a display.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qd {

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

  // Window requests; callable from any thread, carried out on the main thread.
  virtual bool window_exists(std::string_view label) = 0;
  virtual void show_window(std::string_view label) = 0;
  virtual void unminimize_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;
  virtual void close_window(std::string_view label) = 0;
};

}  // namespace qd
