/*
 * Turns a fixed service id into a full page address by a linear search of a small table that pairs
 * each id with a build-time origin and a path, so several ids can share one origin.
 */
#include "ecosystem/services.hpp"

#include <array>

#include "build_config.hpp"

namespace qd::ecosystem {

namespace {

struct Destination {
  std::string_view id;
  const char* origin;
  std::string_view path;
};

const std::array<Destination, 10>& destinations() {
  static const std::array<Destination, 10> table{{
      {"velm", build::account_origin, "/"},
      {"music", build::music_origin, "/"},
      {"tarsk", build::tarsk_origin, "/"},
      {"credits", build::account_origin, "/credits"},
      {"ostrel", build::ostrel_origin, "/"},
      {"campaign", build::ostrel_origin, "/agentic-autopilot"},
      {"downloads", build::downloads_origin, "/"},
      {"fenmoor", build::fenmoor_origin, "/"},
      {"connections", build::ostrel_origin, "/social-connections"},
      {"content-board", build::ostrel_origin, "/content-board"},
  }};
  return table;
}

}  // namespace

std::optional<std::string> ecosystem_url(std::string_view id) {
  for (const auto& d : destinations()) {
    if (d.id != id) continue;
    // Each path starts with a slash, so trailing ones are cut from the origin first: "O/" with
    // "/credits" gives "O/credits", not "O//credits".
    std::string origin = d.origin;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin + std::string(d.path);
  }
  return std::nullopt;
}

}  // namespace qd::ecosystem
