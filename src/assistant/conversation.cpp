/*
 * Turns conversations, their messages and the stored account into JSON and back. Encoding fills
 * ordered objects, so keys come out in the order they are assigned; decoding goes through a
 * RecordReader, and the first member that fails ends the decode with its error. Conversations
 * nest: encode_conversation calls encode_message for each turn, and decode_conversation passes
 * decode_message to decode_array. The calls share no state beyond the constant table of status
 * names, which is searched in both directions.
 */
#include "assistant/conversation.hpp"

#include <array>
#include <utility>

namespace qd::assistant {

namespace {

// A status missing from this table would be written as "needs_attention" and read back as
// NeedsAttention, so a new enum value needs a row here and a larger count.
constexpr std::array<std::pair<MessageStatus, std::string_view>, 6> status_names{{
    {MessageStatus::Complete, "complete"},
    {MessageStatus::Running, "running"},
    {MessageStatus::Stopping, "stopping"},
    {MessageStatus::Stopped, "stopped"},
    {MessageStatus::NeedsAttention, "needs_attention"},
    {MessageStatus::Interrupted, "interrupted"},
}};

Result<Asset> decode_asset(const json& value) {
  RecordReader r(value, "Asset");
  TRY_VOID(r.check_object());
  Asset a;
  TRY(a.kind, r.text("kind"));
  TRY(a.url, r.text("url"));
  return a;
}

}  // namespace

std::string_view status_text(MessageStatus status) {
  for (const auto& [s, name] : status_names)
    if (s == status) return name;
  return "needs_attention";
}

// The match is exact: "running" gives Running, while "Running" or empty text gives nullopt.
std::optional<MessageStatus> parse_status(std::string_view text) {
  for (const auto& [s, name] : status_names)
    if (name == text) return s;
  return std::nullopt;
}

ordered_json encode_message(const Message& m) {
  ordered_json out = ordered_json::object();
  out["id"] = m.id;
  out["requestId"] = m.request_id;
  out["role"] = m.role;
  out["content"] = m.content;
  out["status"] = status_text(m.status);
  out["progress"] = m.progress;
  // A message without assets still gets the key, with an empty array.
  ordered_json assets = ordered_json::array();
  for (const auto& a : m.assets) {
    ordered_json asset = ordered_json::object();
    asset["kind"] = a.kind;
    asset["url"] = a.url;
    assets.push_back(std::move(asset));
  }
  out["assets"] = std::move(assets);
  return out;
}

ordered_json encode_conversation(const Conversation& c) {
  ordered_json out = ordered_json::object();
  out["id"] = c.id;
  out["title"] = c.title;
  out["route"] = c.route;
  // No workspace is written as an explicit null, so the key is present either way.
  out["workspaceId"] = c.workspace_id ? ordered_json(*c.workspace_id) : ordered_json(nullptr);
  out["workspaceName"] = c.workspace_name;
  ordered_json messages = ordered_json::array();
  for (const auto& m : c.messages) messages.push_back(encode_message(m));
  out["messages"] = std::move(messages);
  out["updatedAt"] = c.updated_at;
  out["owner"] = c.owner;
  return out;
}

Result<Message> decode_message(const json& value) {
  RecordReader r(value, "Message");
  TRY_VOID(r.check_object());
  Message m;
  TRY(m.id, r.text("id"));
  TRY(m.request_id, r.text("requestId"));
  TRY(m.role, r.text("role"));
  TRY(m.content, r.text("content"));
  TRY(std::string status, r.text("status"));
  auto parsed = parse_status(status);
  // Unlike status_text, reading has no fallback: "paused" fails the whole message.
  if (!parsed) return fail("unknown variant `" + status + "` at `status`");
  m.status = *parsed;
  TRY(m.progress, r.text("progress"));
  TRY(json assets, r.any("assets"));
  TRY(m.assets, decode_array<Asset>(assets, decode_asset));
  return m;
}

Result<Conversation> decode_conversation(const json& value) {
  RecordReader r(value, "Conversation");
  TRY_VOID(r.check_object());
  Conversation c;
  TRY(c.id, r.text("id"));
  TRY(c.title, r.text("title"));
  TRY(c.route, r.text("route"));
  TRY(c.workspace_id, r.opt_text("workspaceId"));
  TRY(c.workspace_name, r.text("workspaceName"));
  // find only gives null for an absent key, so the error for it is made here.
  const json* messages = r.find("messages");
  if (!messages) return fail(r.missing("messages"));
  TRY(c.messages, decode_array<Message>(*messages, decode_message));
  TRY(c.updated_at, r.uint("updatedAt"));
  TRY(c.owner, r.text("owner"));
  return c;
}

Result<Conversation> parse_conversation(std::string_view text) {
  TRY(json value, parse_json_strict(text));
  return decode_conversation(value);
}

Result<Account> parse_account(std::string_view text) {
  TRY(json value, parse_json_strict(text));
  RecordReader r(value, "Account");
  TRY_VOID(r.check_object());
  Account a;
  // These snake_case keys must stay the same as in serialize_account, or an account already stored
  // can no longer be read.
  TRY(a.token, r.text("token"));
  TRY(a.user_id, r.text("user_id"));
  TRY(a.email, r.text("email"));
  return a;
}

std::string serialize_account(const Account& a) {
  ordered_json out = ordered_json::object();
  out["token"] = a.token;
  out["user_id"] = a.user_id;
  out["email"] = a.email;
  // An indent of -1 gives a single line, and replace puts U+FFFD in place of invalid UTF-8 instead
  // of throwing.
  return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace qd::assistant
