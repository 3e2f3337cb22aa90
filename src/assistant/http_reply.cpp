/*
 * Builds JSON requests and turns what came back into either a reply to read or one text to show.
 * assistant_http_outcome sorts the result of the exchange first, and read_json_reply then parses
 * the body of a reply that passed. A body that broke off is carried along as a state in HttpReply,
 * so an error status is reported ahead of the trouble with the body.
 */
#include "assistant/http_reply.hpp"

#include <fmt/format.h>

namespace qd::assistant {

std::string status_failure_message(long status) {
  return fmt::format("The service could not finish this request (HTTP {}). Check its status before trying again.",
                     status);
}

net::Request json_post(std::string url, std::string body, std::chrono::milliseconds timeout) {
  net::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  r.timeout = timeout;
  // Only a starting value: a caller may change the limit on the returned request, as
  // run_ostrel_route does.
  r.max_body = max_reply_body;
  return r;
}

namespace {

Result<HttpReply> by_status(HttpReply reply) {
  const long s = reply.status;
  // 200 and 302 both pass; 404 reaches the last line and is named by its number.
  if (s < 400) return reply;
  if (s == 401) return fail(std::string(auth_failed_message));
  if (s == 402 || s == 403) return fail(std::string(access_needed_message));
  if (s == 429) return fail(std::string(busy_message));
  return fail(status_failure_message(s));
}

}  // namespace

Result<HttpReply> assistant_http_outcome(net::NetResult<net::Response> result) {
  if (result) {
    HttpReply reply;
    reply.status = result->status;
    reply.headers = std::move(result->headers);
    reply.body = std::move(result->body);
    return by_status(std::move(reply));
  }
  const net::NetError& e = result.error();
  // A request that never left cannot have done anything at the service: say so, rather than
  // send the user looking for a result that cannot exist.
  if (e.unsent) return fail(net::unreached_message(e));
  // A status that arrived before the body broke off still decides; without one, nothing was
  // confirmed at all.
  if (e.status == 0) return fail(std::string(no_result_message));
  // With status 200 and a broken body the reply passes here and fails in read_json_reply; with 401
  // the authentication text is returned at once.
  switch (e.kind) {
    case net::NetFailure::ReadFailed:
    case net::NetFailure::TooLarge: {
      HttpReply reply;
      reply.status = e.status;
      reply.body_state =
          e.kind == net::NetFailure::TooLarge ? HttpReply::Body::TooLarge : HttpReply::Body::ReadFailed;
      return by_status(std::move(reply));
    }
    case net::NetFailure::Refused:
    case net::NetFailure::NoReply:
    case net::NetFailure::Redirect: break;
  }
  return fail(std::string(no_result_message));
}

Result<json> read_json_reply(const HttpReply& reply) {
  // The state comes before the text, because a broken reply has an empty body that would otherwise
  // be reported as invalid JSON.
  switch (reply.body_state) {
    case HttpReply::Body::ReadFailed: return fail(std::string(unreadable_reply_message));
    case HttpReply::Body::TooLarge: return fail(std::string(reply_too_large_message));
    case HttpReply::Body::Whole: break;
  }
  // A body of exactly 4,194,304 bytes is still accepted.
  if (reply.body.size() > max_reply_body) return fail(std::string(reply_too_large_message));
  auto parsed = parse_json_strict(reply.body);
  if (!parsed) return fail(std::string(invalid_reply_message));
  return parsed;
}

}  // namespace qd::assistant
