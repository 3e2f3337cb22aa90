#pragma once
// The one way the front end reaches the maker's services: a request made on the native side,
// with the agent's token added only for the maker's own HTTPS hosts.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "core/result.hpp"
#include "net/https_client.hpp"

namespace qd::cli {

inline constexpr std::uint64_t proxy_max_body = 10 * 1024 * 1024;
inline constexpr std::chrono::seconds proxy_timeout{120};
inline constexpr std::string_view auth_cookie_name = "quelmaris-auth-token";
// The largest token the sign-in paths accept; a longer one is refused before any request, since
// it goes into two header lines that the service would refuse or stall on.
inline constexpr std::size_t max_token_bytes = 16'383;
inline constexpr std::string_view malformed_token_message = "Refusing to send a malformed Quelmaris auth token";

// The maker's API, Tarsk, gateway, Skyrel and Fenmoor hosts, lower case (build settings).
const std::array<std::string_view, 5>& token_service_hosts();

// "https://" exactly, an authority up to the first '/' without '@', whose host (up to ':',
// trailing dots dropped, lower-cased) is a token service host.
bool is_token_service_url(std::string_view url);

struct HttpProxyResponse {
  bool ok = false;
  std::uint16_t status = 0;
  std::string body;
};
ordered_json write_http_proxy_response(const HttpProxyResponse& response);

// GET, POST, PUT or DELETE (any case). A non-empty token goes only to a token service URL, as
// Bearer and as the auth cookie, and must hold no control character; without one any http or
// https URL is allowed. Every reply is a result; only a request without reply fails.
Result<HttpProxyResponse> proxy_http_request(std::string_view method, std::string_view url,
                                             const std::optional<std::string>& token,
                                             const std::optional<std::string>& body,
                                             const net::NetOptions& options = {});

}  // namespace qd::cli
