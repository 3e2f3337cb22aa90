#pragma once
// How both routes read what a remote service answered: one outcome text per kind of failure, and
// a JSON body read within 4 MiB.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "core/result.hpp"
#include "net/https_client.hpp"

namespace qd::assistant {

inline constexpr std::uint64_t max_reply_body = 4'194'304;

inline constexpr std::string_view no_result_message =
    "The connection ended before a result was confirmed. Check existing results before sending again.";
inline constexpr std::string_view auth_failed_message =
    "Authentication failed or the session expired. Check this route’s account or provider key.";
inline constexpr std::string_view access_needed_message =
    "This action needs account access, subscription allowance or credits. Review the selected service account.";
inline constexpr std::string_view busy_message =
    "The service is busy or your usage limit was reached. Review the account before trying again.";
inline constexpr std::string_view unreadable_reply_message = "Could not read the response";
inline constexpr std::string_view reply_too_large_message = "The response exceeded the supported size.";
inline constexpr std::string_view invalid_reply_message = "The service returned an invalid response.";

// "The service could not finish this request (HTTP {code}). Check its status before trying again."
std::string status_failure_message(long status);

// A reply that got past the outcome check. The client reads the body as the reply arrives, so
// whether it came whole travels with it to read_json_reply.
struct HttpReply {
  enum class Body { Whole, ReadFailed, TooLarge };
  long status = 0;
  net::Headers headers;
  std::string body;
  Body body_state = Body::Whole;
};

// A request as both routes send it: JSON with its content type, the body limit above.
net::Request json_post(std::string url, std::string body, std::chrono::milliseconds timeout);

// Statuses below 400 pass; a request that never left is "Could not reach <host>. Nothing was
// sent."; no status at all after sending is the no-result text; 401, 402/403, 429 and any
// other status of 400 or more have their own texts.
Result<HttpReply> assistant_http_outcome(net::NetResult<net::Response> result);

// The body as JSON: "Could not read the response" when it broke off, "The response exceeded the
// supported size." past 4 MiB, "The service returned an invalid response." when it is not JSON.
Result<json> read_json_reply(const HttpReply& reply);

}  // namespace qd::assistant
