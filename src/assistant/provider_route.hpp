#pragma once
// The "byok" route: one chat-completions request to the user's own OpenAI-compatible provider,
// made of a fixed system prompt and the latest turns, answered by one text.
#include <cstddef>
#include <string_view>

#include "assistant/conversation.hpp"
#include "assistant/store.hpp"
#include "core/result.hpp"
#include "net/https_client.hpp"

namespace qd::assistant {

inline constexpr std::string_view assistant_system_prompt =
    "You are the Quelmaris Drelvaunt Assistant. Help with content plans, captions, media briefs and local project "
    "planning. You have no direct tool access in this BYOK text conversation. Never claim files, media or posts were "
    "created. The user can hand a reviewed brief to Drelvaunt's media generator or local project agent.";

inline constexpr std::size_t context_window = 24;

inline constexpr std::string_view no_key_message = "Save a text BYOK key in Settings before starting this agent";
inline constexpr std::string_view no_text_message = "The provider did not return a text response";
inline constexpr std::string_view provider_too_long_message = "Provider response exceeded the supported size.";
inline constexpr std::string_view provider_done_progress = "Text response received from your provider.";

// User turns always; assistant turns only once they completed.
bool is_context_message(const Message& message);

// {"model", "messages": [system prompt, the latest 24 context turns oldest first], "stream": false}
ordered_json provider_chat_request(const Conversation& conversation, std::string_view model);

// Fills the reply text, status and progress of `turn` (the conversation's running assistant
// turn), or returns the message the turn is to show. Holds no lock; nothing is saved here. A set
// `cancel` ends the provider's call soon after, whether or not it is answering.
Result<void> run_provider_route(const Conversation& conversation, Message& turn, const net::NetOptions& net,
                                const CancelFlag& cancel = {});

}  // namespace qd::assistant
