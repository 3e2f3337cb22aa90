/*
 * Works out the request that follows a redirect reply. next_hop() resolves the location against
 * the current URL, turns down anything but https, then copies the current hop and strips from the
 * copy what the new method or origin must not carry. It keeps no state between calls, and counting
 * hops is left to the caller.
 */
#include "net/redirect.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include <utility>

namespace qd::net::detail {

bool same_name(std::string_view a, std::string_view b) {
  // The casts keep bytes above 127 from reaching tolower as negative values, which is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

void drop_headers(Headers& headers, std::span<const std::string_view> names) {
  std::erase_if(headers, [&](const Header& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return same_name(h.name, n); });
  });
}

constexpr std::array<std::string_view, 5> body_headers = {"Content-Type", "Content-Length", "Content-Encoding",
                                                          "Content-Language", "Content-Location"};
// What a server of another origin must never see from the first one's caller.
constexpr std::array<std::string_view, 2> credential_headers = {"Authorization", "Cookie"};

}  // namespace

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const Url& a, const Url& b) { return a.scheme == b.scheme && a.host == b.host && a.port == b.port; }

NetResult<Hop> next_hop(const Hop& current, long status, std::string_view location) {
  auto target = resolve_url(current.url, location);
  if (!target) return std::unexpected(NetError{NetFailure::Redirect, "redirect target does not parse", status});
  if (target->scheme != "https")
    return std::unexpected(NetError{NetFailure::Redirect, "redirect to a non-HTTPS address", status});

  Hop next{std::move(*target), current.method, current.headers, current.body};
  // A POST answered with 302 becomes a GET without body or body headers, while a PUT answered with
  // 302, or any method with 307 or 308, keeps both.
  const bool to_get = ((status == 301 || status == 302) && current.method == "POST") ||
                      (status == 303 && current.method != "GET" && current.method != "HEAD");
  if (to_get) {
    next.method = "GET";
    next.body.clear();
    drop_headers(next.headers, body_headers);
  }
  // What is dropped here stays gone when a later hop, built from this one, leads back to the first
  // origin.
  if (!same_origin(current.url, next.url)) {
    drop_headers(next.headers, credential_headers);
    next.url.username.clear();
    next.url.password.clear();
  }
  next.url.fragment.reset();
  return next;
}

}  // namespace qd::net::detail
