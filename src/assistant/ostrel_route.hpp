#pragma once
// What the commands ask of the "ostrel" route: answering a send, and asking the service to cancel
// a request. This build signs nobody in to Ostrel, so a reply on this route always ends by asking
// the user to reconnect the account; the cancel request is the real one.
#include <string_view>

#include "assistant/conversation.hpp"
#include "assistant/store.hpp"
#include "core/result.hpp"
#include "net/https_client.hpp"

namespace qd::assistant {

inline constexpr std::string_view reconnect_conversation_message = "Reconnect this conversation's Ostrel account.";

Result<void> run_ostrel_route(const Conversation& conversation, std::string_view message, Message& turn,
                              const CancelFlag& cancel, const net::NetOptions& net);

// POST /api/chat/cancel with the session token; any accepted reply counts (its body is not read).
Result<void> assistant_stop_task(std::string_view token, std::string_view request_id, const net::NetOptions& net);

}  // namespace qd::assistant
