#include "assistant/ostrel_route.hpp"

#include <chrono>

#include "assistant/http_reply.hpp"
#include "build_config.hpp"

namespace qd::assistant {

Result<void> run_ostrel_route(const Conversation& conversation, std::string_view, Message&, const CancelFlag&,
                              const net::NetOptions&) {
  TRY(auto account, load_ostrel_account());
  if (!account || "ostrel:" + account->user_id != conversation.owner)
    return fail(std::string(reconnect_conversation_message));
  // The chat exchange with the service is not part of this build: a stored sign-in that it did
  // not make is not one it can use.
  return fail(std::string(reconnect_conversation_message));
}

Result<void> assistant_stop_task(std::string_view token, std::string_view request_id, const net::NetOptions& net) {
  const std::string body = ordered_json{{"request_id", request_id}}.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  net::Request request = json_post(std::string(build::ostrel_origin) + "/api/chat/cancel", body, std::chrono::seconds(25));
  request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  TRY(HttpReply reply, assistant_http_outcome(net::HttpsClient(net).fetch(request)));
  (void)reply;
  return {};
}

}  // namespace qd::assistant
