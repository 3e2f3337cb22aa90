#pragma once
// The assistant's records as they are stored (one conversation per file) and as the page gets
// them: a conversation, its turns, the result files a reply names, and the Ostrel sign-in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"
#include "core/result.hpp"

namespace qd::assistant {

inline constexpr std::string_view route_ostrel = "ostrel";
inline constexpr std::string_view route_byok = "byok";

inline constexpr std::string_view role_user = "user";
inline constexpr std::string_view role_assistant = "assistant";

// "interrupted" is never written: the listing shows it for a turn left under way by a response
// that no longer runs.
enum class MessageStatus { Complete, Running, Stopping, Stopped, NeedsAttention, Interrupted };

std::string_view status_text(MessageStatus status);
std::optional<MessageStatus> parse_status(std::string_view text);

struct Asset {
  std::string kind;  // "image", "video", "audio" or "document"
  std::string url;
  bool operator==(const Asset&) const = default;
};

struct Message {
  std::string id;
  std::string request_id;
  std::string role;
  std::string content;
  MessageStatus status = MessageStatus::Complete;
  std::string progress;
  std::vector<Asset> assets;
  bool operator==(const Message&) const = default;
};

struct Conversation {
  std::string id;
  std::string title;
  std::string route;
  std::optional<std::string> workspace_id;
  std::string workspace_name;
  std::vector<Message> messages;
  std::uint64_t updated_at = 0;
  std::string owner;
  bool operator==(const Conversation&) const = default;
};

// Kept as compact JSON text in the vault entry "ostrel-assistant"; never written to a file.
struct Account {
  std::string token;
  std::string user_id;
  std::string email;
};

// Keys in the documented order. Unknown keys are ignored when reading; a missing required key, a
// value of the wrong type or a key given twice makes the record unreadable.
ordered_json encode_message(const Message& message);
ordered_json encode_conversation(const Conversation& conversation);
Result<Message> decode_message(const json& value);
Result<Conversation> decode_conversation(const json& value);
// A whole file's text.
Result<Conversation> parse_conversation(std::string_view text);

Result<Account> parse_account(std::string_view text);
std::string serialize_account(const Account& account);

}  // namespace qd::assistant
