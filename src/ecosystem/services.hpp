#pragma once
// The maker's web services that ecosystem_open may show, by their fixed ids.
#include <optional>
#include <string>
#include <string_view>

namespace qd::ecosystem {

inline constexpr std::string_view unknown_destination_text = "Unknown ecosystem destination.";
inline constexpr std::string_view service_window_prefix = "ecosystem-";
inline constexpr std::string_view service_window_title = "Quelmaris Ecosystem";
inline constexpr double service_window_width = 1280;
inline constexpr double service_window_height = 900;

// The page of a service id, compared exactly; none for any other text.
std::optional<std::string> ecosystem_url(std::string_view id);

}  // namespace qd::ecosystem
