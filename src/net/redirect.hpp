#pragma once
// The rules of one redirect hop, apart from the transfer that meets it.
#include <string>
#include <string_view>

#include "core/https_url.hpp"
#include "net/https_client.hpp"

namespace qd::net::detail {

// One request of a redirect chain.
struct Hop {
  Url url;
  std::string method;
  Headers headers;
  std::string body;
};

// Header names compare without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b);

// 301, 302, 303, 307 and 308: the statuses whose Location a client may follow.
bool is_redirect(long status);

// Same scheme, host and port (a default port written or not).
bool same_origin(const Url& a, const Url& b);

// The request that follows `current` after `status` with `location`. Fails (as Redirect) for a
// target that does not resolve or is not https. POST after 301 or 302, and anything but GET or
// HEAD after 303, turn into a GET without a body; a target on another origin loses
// Authorization, Cookie and user info.
NetResult<Hop> next_hop(const Hop& current, long status, std::string_view location);

}  // namespace qd::net::detail
