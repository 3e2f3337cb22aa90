/*
 * Builds the client and requests for media calls, runs one exchange and turns how it ended into a
 * reply or an error text. A call passes through fetch_provider_reply, provider_outcome and
 * read_provider_json in that order: the first gathers the body, the second fails on error statuses
 * and lost connections, and the third reports a body that broke off or grew too large and parses a
 * whole one. ProviderReply carries the body's state from the second step to the third, which keeps
 * a body fault apart from a failed connection.
 */
#include "media_byok/provider_http.hpp"

#include <limits>

#include <fmt/format.h>

#include "media_byok/adapter.hpp"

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
  // A POST is labelled as JSON even with an empty body; another method gets the header only when
  // it has a body to send.
  if (!json_body.empty() || r.method == "POST") {
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(json_body);
  }
  return r;
}

std::string provider_auth_header(std::string_view provider, std::string_view key) {
  // An unknown adapter's calls never go out; its connection's download is refused later.
  const ProviderAdapter* adapter = find_provider_adapter(provider);
  const std::string_view scheme = adapter ? adapter->auth_scheme : std::string_view("Bearer");
  return std::string(scheme) + " " + std::string(key);
}

std::string provider_call_error(long status) {
  if (status >= 400)
    return fmt::format("Provider returned HTTP {}; check this account's model access, balance and parameters", status);
  return std::string(connection_interrupted_message);
}

std::optional<std::uint64_t> announced_body_length(const net::Headers& headers) {
  if (auto coding = net::find_header(headers, "Content-Encoding"); coding && !coding->empty() && *coding != "identity")
    return std::nullopt;
  auto length = net::find_header(headers, "Content-Length");
  if (!length || length->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *length) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap to a small number that
    // passes the bound. With n = 1844674407370955161 a digit 5 still fits and gives exactly the
    // maximum; a digit 6 makes the right side 1844674407370955160, so the maximum is returned
    // instead.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::numeric_limits<std::uint64_t>::max();
    n = n * 10 + digit;
  }
  return n;
}

net::NetResult<net::Response> fetch_provider_reply(const net::HttpsClient& client, const net::Request& request) {
  net::Response response;
  bool announced_too_large = false;
  net::StreamHandler handler;
  handler.on_head = [&](const net::ResponseHead& head) {
    // An error status decides the outcome whatever its body says: none of it is read.
    if (head.status >= 400) return net::Flow::Stop;
    const std::optional<std::uint64_t> length = announced_body_length(head.headers);
    if (length && *length > request.max_body) {
      announced_too_large = true;
      return net::Flow::Stop;
    }
    // Reached only with a length within max_body, so a header cannot make this reserve more than
    // the request's bound.
    if (length) response.body.reserve(static_cast<std::size_t>(*length));
    return net::Flow::Continue;
  };
  handler.on_data = [&](std::string_view piece) {
    response.body.append(piece);
    return net::Flow::Continue;
  };
  TRY(net::StreamEnd end, client.stream(request, handler));
  // A stop asked for by on_head is no stream failure, so the flag is what tells a refused body
  // from an empty one. A stop for an error status goes on from here with that status and an empty
  // body.
  if (announced_too_large)
    return std::unexpected(net::NetError{net::NetFailure::TooLarge, "the announced body passes its limit", end.head.status});
  // Assigns the head part alone, so the body already gathered in response stays.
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
  // Also reached with a good status when the failure is neither of the two kinds above and the
  // request had left.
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
