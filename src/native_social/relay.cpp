/*
 * Turns a JSON request from the console into one HTTPS call and the answer into JSON.
 * device_request checks the address and the method, then reads the pairing token, then checks the
 * claim; a failure at any of these steps returns before the request is sent. An answer with any
 * HTTP status is a success here, while transport failures become error messages.
 */
#include "native_social/relay.hpp"

#include "build_config.hpp"
#include "core/encoding.hpp"
#include "core/json_member.hpp"
#include "core/utf8_text.hpp"
#include "native_social/device_state.hpp"

namespace qd::social {

std::string device_api_prefix() { return std::string(build::ostrel_origin) + std::string(device_api_path); }

bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  // A segment is tested before the end of the path is, so a last one without a slash counts too:
  // "a/.." yields "a", then "..", and is found.
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (segment == "." || segment == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool is_valid_device_path(std::string_view path) {
  if (path.empty() || path.size() > max_device_path_bytes) return false;
  // has_dot_segment compares raw text, so "%2e%2e" would pass it if "%" were allowed here. The
  // bytes are unsigned so that those from 0x80 up do not compare as negative and fall under 0x20.
  for (unsigned char c : path)
    if (c == '?' || c == '#' || c == '%' || c == '\\' || c <= 0x20 || c == 0x7F) return false;
  return !has_dot_segment(path);
}

Result<ordered_json> device_request(NativeSocialState& state, const json& data, const net::NetOptions& net) {
  const json* url = member(data, "url");
  if (!url || !url->is_string()) return fail(std::string(missing_request_message));
  const std::string& target = url->get_ref<const std::string&>();
  const std::string prefix = device_api_prefix();
  // The prefix ends in a slash, so a longer host or folder name that merely begins alike does not
  // match.
  if (!target.starts_with(prefix)) return fail(std::string(foreign_api_message));
  if (!is_valid_device_path(std::string_view(target).substr(prefix.size())))
    return fail(std::string(invalid_device_path_message));

  std::string method = "GET";
  if (const json* m = member(data, "method"); m && m->is_string()) {
    method = m->get<std::string>();
    if (method != "GET" && method != "POST") return fail(std::string(unsupported_method_message));
  }

  TRY(std::optional<std::string> token, read_pairing_token(state));
  if (!token) return fail(std::string(not_paired_message));

  net::Request request;
  request.method = method;
  request.url = target;
  request.timeout = device_request_timeout;
  request.max_body = max_device_response_bytes;
  request.max_redirects = 0;
  request.headers.push_back({"Authorization", "Bearer " + *token});
  if (const json* claim = member(data, "claim"); claim && claim->is_string()) {
    const std::string& text = claim->get_ref<const std::string&>();
    // The client would refuse CR, LF or NUL in a header value too, but that would end below as the
    // unreachable message.
    if (text.size() > max_claim_bytes || has_ascii_control(text)) return fail(std::string(invalid_claim_message));
    request.headers.push_back({"X-Job-Token", text});
  }
  if (method == "POST") {
    request.headers.push_back({"Content-Type", "application/json"});
    const json* body = member(data, "body");
    request.body = body && body->is_string() ? body->get<std::string>() : std::string("{}");
  }

  auto reply = net::HttpsClient(net).fetch(request);
  if (!reply) {
    switch (reply.error().kind) {
      case net::NetFailure::TooLarge:
        return fail(std::string(response_too_large_message));
      case net::NetFailure::ReadFailed:
        // The response head had already arrived, so the host was reached and the detail says what
        // broke off.
        return fail(reply.error().detail);
      case net::NetFailure::Refused:  // not sent at all
      case net::NetFailure::NoReply:
      case net::NetFailure::Redirect:
        break;
    }
    return fail(std::string(unreachable_message));
  }
  ordered_json out = ordered_json::object();
  out["status"] = reply->status;
  const auto type = net::find_header(reply->headers, "Content-Type");
  out["contentType"] = type ? utf8_lossy(*type) : std::string("application/octet-stream");
  out["body"] = encode_base64(reply->body);
  return out;
}

}  // namespace qd::social
