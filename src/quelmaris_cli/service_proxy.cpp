/*
 * Sends one HTTP request for a caller and adds the sign-in token only when the target is one of
 * five hosts fixed at build time. The host rule is applied twice, on the raw text of the address
 * and on the parsed form that is then requested, and both must pass before the token goes into a
 * header. These checks come before the client is created, so a refused request reaches no network.
 * A reply with any status is a value; a failure carries text only.
 */
#include "quelmaris_cli/service_proxy.hpp"

#include "build_config.hpp"
#include "core/https_url.hpp"
#include "core/text_cut.hpp"
#include "core/utf8_text.hpp"

namespace qd::cli {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Compares whole names, so a subdomain of a listed host does not match. "Host.Test." is compared
// as "host.test".
bool is_token_host(std::string host) {
  while (!host.empty() && host.back() == '.') host.pop_back();
  host = ascii_lower(host);
  for (auto h : token_service_hosts())
    if (host == h) return true;
  return false;
}

}  // namespace

const std::array<std::string_view, 5>& token_service_hosts() {
  static const std::array<std::string_view, 5> hosts = {build::api_host, build::tarsk_host, build::gateway_host,
                                                        build::skyrel_host, build::fenmoor_host};
  return hosts;
}

bool is_token_service_url(std::string_view url) {
  url = trim_white_space(url);
  constexpr std::string_view prefix = "https://";
  if (!url.starts_with(prefix)) return false;
  url.remove_prefix(prefix.size());
  // Without a '/' the find gives npos and the rest is taken. "host:8443/x" leaves "host:8443", cut
  // to "host" below, so the port plays no part in the decision.
  const std::string_view authority = url.substr(0, url.find('/'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  return is_token_host(std::string(authority.substr(0, authority.find(':'))));
}

ordered_json write_http_proxy_response(const HttpProxyResponse& r) {
  ordered_json out = ordered_json::object();
  out["ok"] = r.ok;
  out["status"] = r.status;
  out["body"] = r.body;
  return out;
}

Result<HttpProxyResponse> proxy_http_request(std::string_view method, std::string_view url,
                                             const std::optional<std::string>& token,
                                             const std::optional<std::string>& body,
                                             const net::NetOptions& options) {
  std::string verb(method);
  for (char& c : verb)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (verb != "GET" && verb != "POST" && verb != "PUT" && verb != "DELETE")
    return fail("Unsupported HTTP method: " + verb);

  net::Request request;
  request.method = verb;
  request.timeout = proxy_timeout;
  request.max_body = proxy_max_body;
  request.headers.push_back({"Accept", "application/json"});
  // A body that is present but empty still sets the content type; only an absent one leaves it
  // out.
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = *body;
  }
  const bool with_token = token && !token->empty();
  // Parsed once: the host rule is checked on exactly the address that is then requested.
  auto parsed = parse_url(trim_white_space(url));
  constexpr const char* refused = "Refusing to send Quelmaris auth token to a non-Quelmaris HTTPS host";
  if (with_token && !is_token_service_url(url)) return fail(refused);
  if (!parsed) return fail("Request failed: the URL does not parse: " + parsed.error());
  if (with_token) {
    // The parsed address is the one requested, so its own scheme, user part and host have the last
    // word over the text check above.
    if (parsed->scheme != "https" || !parsed->username.empty() || !parsed->password.empty() || !parsed->host ||
        !is_token_host(*parsed->host))
      return fail(refused);
    // A token of exactly max_token_bytes passes, one byte more is refused. The message never
    // quotes the token.
    if (token->size() > max_token_bytes || has_ascii_control(*token)) return fail(std::string(malformed_token_message));
    request.headers.push_back({"Authorization", "Bearer " + *token});
    request.headers.push_back({"Cookie", std::string(auth_cookie_name) + "=" + *token});
  } else {
    // Set on the branch without a token only, so a token cannot travel over plain http.
    request.allow_plain_http = true;
  }
  request.url = parsed->href();

  net::HttpsClient client(options);
  auto reply = client.fetch(request);
  HttpProxyResponse out;
  if (reply) {
    out.status = static_cast<std::uint16_t>(reply->status);
    out.ok = reply->status >= 200 && reply->status <= 299;
    // Bytes that are not UTF-8 are dropped and the body stays empty, while status and ok are still
    // reported; the body is later placed in a JSON record.
    if (is_valid_utf8(reply->body)) out.body = std::move(reply->body);
    return out;
  }
  // A reply whose body did not arrive whole, or was too large, still has its status.
  if ((reply.error().kind == net::NetFailure::TooLarge || reply.error().kind == net::NetFailure::ReadFailed) &&
      reply.error().status > 0) {
    // The body stays empty here and ok follows the status alone. An error without a status falls
    // through to the failure below.
    out.status = static_cast<std::uint16_t>(reply.error().status);
    out.ok = out.status >= 200 && out.status <= 299;
    return out;
  }
  return fail("Request failed: " + reply.error().detail);
}

}  // namespace qd::cli
