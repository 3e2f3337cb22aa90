/*
 * Decides whether a page address belongs to the app, once by literal prefix and once by parsed
 * host.
 */
#include "core/app_origin.hpp"

#include <string>

#include "core/https_url.hpp"

namespace qd {

bool is_app_origin_url(std::string_view url) {
  if (!url.starts_with(app_origin)) return false;
  const std::string_view rest = url.substr(app_origin.size());
  return rest.empty() || rest.front() == '/';
}

bool has_app_page_host(std::string_view url) {
  auto page = parse_url(url);
  if (!page || !page->host) return false;
  static const std::string app_host = [] {
    auto origin = parse_url(app_origin);
    return origin && origin->host ? *origin->host : std::string("localhost");
  }();
  return *page->host == "localhost" || *page->host == app_host;
}

}  // namespace qd
