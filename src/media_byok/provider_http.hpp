#pragma once
// How every media call goes out and how its reply is read: one client setting for all providers,
// the Authorization value per adapter, and the messages of a failed exchange.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "core/result.hpp"
#include "media_byok/reply_reader.hpp"
#include "net/https_client.hpp"

namespace qd::media {

inline constexpr std::uint64_t max_provider_body = 50'331'648;  // 48 MiB
inline constexpr std::chrono::seconds media_call_timeout{180};
inline constexpr std::chrono::seconds media_connect_timeout{30};

inline constexpr std::string_view connection_interrupted_message =
    "Provider connection interrupted. Check the provider dashboard before starting another job";
inline constexpr std::string_view unreadable_provider_message = "Could not read provider response";
inline constexpr std::string_view provider_too_large_message = "Provider response exceeds 48 MiB";
inline constexpr std::string_view invalid_provider_json_message = "Provider returned invalid JSON";
inline constexpr std::string_view provider_too_many_values_message =
    "Provider response has more than 250,000 values in the parts Drelvaunt reads; it was not read";

// The client of every media call: 30 s to connect. `base` carries the test seam only.
net::HttpsClient media_http_agent(const net::NetOptions& base = {});
// A request with the media limits: 180 s for the whole exchange, the 48 MiB body bound, and no
// redirect followed (a redirect's own body is the reply). A body goes out as JSON.
net::Request media_request(std::string method, std::string url, std::string json_body = {});

// The adapter's scheme, one blank and the key ("Bearer" for an adapter the table does not know).
std::string provider_auth_header(std::string_view provider, std::string_view key);

// A failed exchange: the HTTP status text for a status of 400 or more, else (0: no status at all)
// the connection-interrupted text.
std::string provider_call_error(long status);

// A reply that passed the status check; whether its body came whole travels with it.
struct ProviderReply {
  enum class Body { Whole, ReadFailed, TooLarge };
  long status = 0;
  std::string body;
  Body body_state = Body::Whole;
};

// The body's length as a reply's head announces it, when that is the length of the body itself:
// a compressed body announces the bytes on the wire, and the limits count what they decode to.
// A length too large to count reads as the largest number.
std::optional<std::uint64_t> announced_body_length(const net::Headers& headers);

// The exchange with the body gathered in one buffer, sized once from an announced length within
// the request's bound: grown by doubling, the buffers it outgrew would stay resident beside it.
// A reply is refused as soon as its head shows what it is: an announced length past the bound
// ends it TooLarge, and an error status ends it with no byte of its body read.
net::NetResult<net::Response> fetch_provider_reply(const net::HttpsClient& client, const net::Request& request);

// The exchange's outcome: statuses of 400 or more and exchanges without a status fail with
// provider_call_error, unless the request never left ("Could not reach <host>. Nothing was sent."); a body that broke off or ran past the bound is left to read_provider_json.
Result<ProviderReply> provider_outcome(net::NetResult<net::Response> result);

// The body checked as JSON, with only what `shape` names kept: "Could not read provider
// response", "Provider response exceeds 48 MiB", "Provider returned invalid JSON", or the
// too-many-values text. What a reply costs is its text and the members kept, whatever it holds.
Result<json> read_provider_json(const ProviderReply& reply, const ReplyShape& shape);

}  // namespace qd::media
