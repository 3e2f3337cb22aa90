#pragma once
// The console's only way to the network: requests to the Ostrel device interface, with the
// pairing token added here so that the page never holds it.
#include <chrono>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "core/result.hpp"
#include "native_social/social_state.hpp"
#include "net/https_client.hpp"

namespace qd::social {

inline constexpr std::string_view device_api_path = "/api/brisane/device/";
inline constexpr std::size_t max_device_path_bytes = 220;
inline constexpr std::size_t max_claim_bytes = 256;
inline constexpr std::uint64_t max_device_response_bytes = 52428800;
inline constexpr std::chrono::seconds device_request_timeout{125};

inline constexpr std::string_view missing_request_message = "Missing Ostrel request.";
inline constexpr std::string_view foreign_api_message = "Only the paired Ostrel device API is allowed.";
inline constexpr std::string_view invalid_device_path_message = "Invalid device request path.";
inline constexpr std::string_view unsupported_method_message = "Unsupported device method.";
inline constexpr std::string_view not_paired_message = "Pair this application with Ostrel first.";
inline constexpr std::string_view invalid_claim_message = "Invalid job claim.";
inline constexpr std::string_view unreachable_message = "Ostrel could not be reached. Check the connection and retry.";
inline constexpr std::string_view response_too_large_message = "Ostrel response exceeded the allowed media size.";

// The Ostrel origin of the build followed by device_api_path.
std::string device_api_prefix();

// Whether a "/"-separated segment of the path is "." or "..".
bool has_dot_segment(std::string_view path);

// The path rules: 1 to 220 bytes, no "?", "#", "%" or "\", no control character or blank, no dot
// segment.
bool is_valid_device_path(std::string_view path);

// http: {url, method, body, claim} -> {status, contentType, body (Base64)}. Error statuses and
// redirects are results; a redirect is never followed, so the token stays with the Ostrel host.
Result<ordered_json> device_request(NativeSocialState& state, const json& data, const net::NetOptions& net);

}  // namespace qd::social
