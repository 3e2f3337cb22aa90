#include "media_byok/provider_http.hpp"

#include <fmt/format.h>

namespace qd::media {

net::HttpsClient media_http_agent(const net::NetOptions& base) {
  net::NetOptions options = base;
  options.connect_timeout = media_connect_timeout;
  return net::HttpsClient(std::move(options));
}

net::Request media_request(std::string method, std::string url, std::string json_body) {
  net::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = media_call_timeout;
  r.max_body = max_provider_body;
  r.max_redirects = 0;
  if (!json_body.empty() || r.method == "POST") {
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(json_body);
  }
  return r;
}

std::string provider_auth_header(std::string_view provider, std::string_view key) {
  return std::string(provider == "fal" ? "Key " : "Bearer ") + std::string(key);
}

std::string provider_call_error(long status) {
  if (status >= 400)
    return fmt::format("Provider returned HTTP {}; check this account's model access, balance and parameters", status);
  return std::string(connection_interrupted_message);
}

Result<ProviderReply> provider_outcome(net::NetResult<net::Response> result) {
  if (result) {
    if (result->status >= 400) return fail(provider_call_error(result->status));
    return ProviderReply{result->status, std::move(result->body), ProviderReply::Body::Whole};
  }
  const net::NetError& e = result.error();
  // An error status decides before its body is looked at; a good status whose body broke off is
  // a reply that could not be read, not an interrupted connection.
  if (e.status >= 400) return fail(provider_call_error(e.status));
  if (e.status > 0 && e.kind == net::NetFailure::ReadFailed)
    return ProviderReply{e.status, {}, ProviderReply::Body::ReadFailed};
  if (e.status > 0 && e.kind == net::NetFailure::TooLarge)
    return ProviderReply{e.status, {}, ProviderReply::Body::TooLarge};
  return fail(provider_call_error(0));
}

Result<json> read_provider_json(const ProviderReply& reply) {
  switch (reply.body_state) {
    case ProviderReply::Body::ReadFailed: return fail(std::string(unreadable_provider_message));
    case ProviderReply::Body::TooLarge: return fail(std::string(provider_too_large_message));
    case ProviderReply::Body::Whole: break;
  }
  if (reply.body.size() > max_provider_body) return fail(std::string(provider_too_large_message));
  auto parsed = parse_json_strict(reply.body);
  if (!parsed) return fail(std::string(invalid_provider_json_message));
  return parsed;
}

}  // namespace qd::media
