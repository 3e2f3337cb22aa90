#pragma once
// An AppHost with no display behind it: every window exists, and window, exit and asset requests
// go nowhere. Test and bench hosts derive from it and override only the events they watch.
// Header-only, so the bench programs, which link no test support, can use it too.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/host.hpp"

namespace qd::test {

class HeadlessHost : public AppHost {
 public:
  void request_exit(int) override {}
  void allow_asset_file(const std::filesystem::path&) override {}
  bool window_exists(std::string_view) override { return true; }
  void show_window(std::string_view) override {}
  void unminimize_window(std::string_view) override {}
  void focus_window(std::string_view) override {}
  void close_window(std::string_view) override {}
};

// Drops every event, acknowledging each at once as a page that keeps up would: for callers that
// need a host only because every call carries one.
class QuietHost : public HeadlessHost {
 public:
  void emit(std::string_view, nlohmann::json, std::optional<std::string>) override {}
  void emit_with_ack(std::string_view, nlohmann::json, std::optional<std::string>,
                     std::function<void()> delivered) override {
    if (delivered) delivered();
  }
};

}  // namespace qd::test
