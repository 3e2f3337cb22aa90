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

net::NetResult<net::Response> fetch_provider_reply(const net::HttpsClient& client, const net::Request& request) {
  net::Response response;
  net::StreamHandler handler;
  handler.on_head = [&](const net::ResponseHead& head) {
    if (auto length = net::find_header(head.headers, "Content-Length")) {
      std::uint64_t n = 0;
      bool digits = !length->empty();
      for (char c : *length) {
        if (c < '0' || c > '9' || n > request.max_body) {
          digits = false;
          break;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (digits && n <= request.max_body) response.body.reserve(static_cast<std::size_t>(n));
    }
    return net::Flow::Continue;
  };
  handler.on_data = [&](std::string_view piece) {
    response.body.append(piece);
    return net::Flow::Continue;
  };
  TRY(net::StreamEnd end, client.stream(request, handler));
  static_cast<net::ResponseHead&>(response) = std::move(end.head);
  return response;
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
  // Nothing reached the provider, so there is no job to look for on its dashboard.
  if (e.unsent) return fail(net::unreached_message(e));
  return fail(provider_call_error(0));
}

Result<json> read_provider_json(const ProviderReply& reply, const ReplyShape& shape) {
  switch (reply.body_state) {
    case ProviderReply::Body::ReadFailed: return fail(std::string(unreadable_provider_message));
    case ProviderReply::Body::TooLarge: return fail(std::string(provider_too_large_message));
    case ProviderReply::Body::Whole: break;
  }
  if (reply.body.size() > max_provider_body) return fail(std::string(provider_too_large_message));
  auto parsed = read_json_part(reply.body, shape);
  if (!parsed) {
    if (parsed.error() == ReplyFault::TooMany) return fail(std::string(provider_too_many_values_message));
    return fail(std::string(invalid_provider_json_message));
  }
  return std::move(*parsed);
}

}  // namespace qd::media
