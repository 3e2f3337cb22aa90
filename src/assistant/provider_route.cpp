#include "assistant/provider_route.hpp"

#include <chrono>
#include <deque>

#include "assistant/http_reply.hpp"
#include "assistant/store.hpp"
#include "core/https_url.hpp"
#include "core/text_cut.hpp"
#include "core/text_provider_key.hpp"
#include "core/utf8_text.hpp"

namespace qd::assistant {

namespace {

constexpr std::chrono::seconds provider_timeout{180};

// A key with a line break or NUL would end the Authorization header early and start lines of its
// own; such a key is as good as none, and nothing is sent with it.
bool fits_a_header(std::string_view key) { return key.find_first_of(std::string_view("\r\n\0", 3)) == key.npos; }

std::string completions_url(const Url& base) {
  std::string href = base.href();
  while (!href.empty() && href.back() == '/') href.pop_back();
  return href + "/chat/completions";
}

}  // namespace

bool is_context_message(const Message& m) { return m.role == role_user || m.status == MessageStatus::Complete; }

ordered_json provider_chat_request(const Conversation& conversation, std::string_view model) {
  std::deque<const Message*> window;
  for (const auto& m : conversation.messages) {
    if (!is_context_message(m)) continue;
    window.push_back(&m);
    if (window.size() > context_window) window.pop_front();
  }
  ordered_json messages = ordered_json::array();
  messages.push_back(ordered_json{{"role", "system"}, {"content", assistant_system_prompt}});
  for (const Message* m : window) {
    ordered_json entry = ordered_json::object();
    entry["role"] = m->role;
    entry["content"] = m->content;
    messages.push_back(std::move(entry));
  }
  ordered_json body = ordered_json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  body["stream"] = false;
  return body;
}

Result<void> run_provider_route(const Conversation& conversation, Message& turn, const net::NetOptions& net,
                                const CancelFlag& cancel) {
  TRY(ByokTextStatus status, byok_text_status());
  TRY(Url base, validate_https_base_url(status.base_url));
  TRY(std::string key, require_byok_text_key());
  if (!fits_a_header(key)) return fail(std::string(no_key_message));

  const std::string body =
      provider_chat_request(conversation, status.model).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  net::Request request = json_post(completions_url(base), body, provider_timeout);
  request.headers.push_back({"Authorization", "Bearer " + key});
  request.cancel = cancel;
  TRY(HttpReply reply, assistant_http_outcome(net::HttpsClient(net).fetch(request)));
  TRY(json parsed, read_json_reply(reply));

  const json* content = nullptr;
  if (parsed.is_object()) {
    auto choices = parsed.find("choices");
    if (choices != parsed.end() && choices->is_array() && !choices->empty() && choices->front().is_object()) {
      auto message = choices->front().find("message");
      if (message != choices->front().end() && message->is_object()) {
        auto text = message->find("content");
        if (text != message->end()) content = &*text;
      }
    }
  }
  if (!content || !content->is_string() || content->get_ref<const std::string&>().empty())
    return fail(std::string(no_text_message));

  const auto& text = content->get_ref<const std::string&>();
  if (text.size() > max_reply_bytes) {
    // Kept whole, a reply of up to 4 MiB would make the turn's final save fail for size and
    // leave it "running" on disk; what is kept stays within the reply limit.
    turn.content = std::string(prefix_within_bytes(text, max_reply_bytes));
    return fail(std::string(provider_too_long_message));
  }
  turn.content = text;
  turn.status = MessageStatus::Complete;
  turn.progress = std::string(provider_done_progress);
  return {};
}

}  // namespace qd::assistant
