/*
 * Signs in to the service, sends a chat message, reads the answer into the assistant turn and asks
 * for a running request to be cancelled. run_ostrel_route chooses by status and content type how
 * the answer is read: an event stream goes through a LineReader into OstrelStreamReader, any other
 * body is collected and parsed once. Both ways end in apply_ostrel_event, which alone changes the
 * turn. The turn is shared by reference with the stream reader, which saves it as it grows, so it
 * must outlive the exchange.
 */
#include "assistant/ostrel_route.hpp"

#include <array>
#include <utility>

#include "assistant/http_reply.hpp"
#include "build_config.hpp"
#include "core/host.hpp"
#include "core/https_url.hpp"
#include "core/json_member.hpp"
#include "core/text_cut.hpp"
#include "core/utf8_text.hpp"
#include "core/vault.hpp"

namespace qd::assistant {

namespace {

constexpr std::chrono::seconds login_timeout{30};
constexpr std::chrono::seconds chat_timeout{300};
constexpr std::chrono::seconds cancel_timeout{25};

std::string ostrel_url(std::string_view path) { return std::string(build::ostrel_origin) + std::string(path); }

// Invalid UTF-8 in typed text is replaced, so it cannot make the dump throw.
std::string compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// A missing key or a value that is not a boolean gives false whichever value is wanted. Asking for
// image_generated to be false therefore needs an explicit false; an event that does not mention
// images is no failure.
bool flag_is(const json& object, std::string_view key, bool wanted) {
  const json* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>() == wanted;
}

// A token goes into the Authorization header of every later call: a control character there
// could end the header early or start one of its own, so such a token is no session at all.
bool usable_token(std::string_view token) {
  if (token.empty() || token.size() > max_token_bytes) return false;
  // Read as unsigned, bytes from 0x80 up stay above the control range; as signed chars they would
  // be negative and be refused.
  for (unsigned char c : token)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Attention is decided before cancellation, so an event with both "cancelled" and
// "usage_limit_reached" true gives NeedsAttention. An "error" of null or false means none; any
// other value counts, even an empty string.
MessageStatus final_status(const json& event) {
  const json* error = member(event, "error");
  const std::string* task = text_member(event, "task_type");
  const bool attention =
      flag_is(event, "access_denied", true) || flag_is(event, "usage_limit_reached", true) ||
      flag_is(event, "service_unavailable", true) ||
      (error && !error->is_null() && !(error->is_boolean() && !error->get<bool>())) ||
      flag_is(event, "image_generated", false) || flag_is(event, "video_generated", false) ||
      flag_is(event, "music_generated", false) ||
      (task && (task->ends_with("_unavailable") || task->ends_with("_quality_unmet")));
  if (attention) return MessageStatus::NeedsAttention;
  if (flag_is(event, "cancelled", true)) return MessageStatus::Stopped;
  return MessageStatus::Complete;
}

std::optional<std::string> host_of(const char* origin) {
  auto url = parse_url(origin);
  if (!url || !url->host || url->host->empty()) return std::nullopt;
  return *url->host;
}

}  // namespace

// The store lock is not held while the service answers, which may take up to 30 seconds. It is
// taken after the answer has been checked and kept until the vault write is done, so the second
// look at the active requests and the replacement of the account happen under one lock.
Result<void> assistant_login_task(std::string_view email, std::string_view password, const net::NetOptions& net) {
  if (!active_requests().empty()) return fail(std::string(wait_before_account_change_message));
  ordered_json body = ordered_json::object();
  body["email"] = email;
  body["password"] = password;
  net::Request request = json_post(ostrel_url("/api/auth/login"), compact(body), login_timeout);
  TRY(HttpReply reply, assistant_http_outcome(net::HttpsClient(net).fetch(request)));
  TRY(json answer, read_json_reply(reply));

  // This pointer and the ones below point into answer, which has to live until the Account has
  // copied the texts.
  const std::string* token = answer.is_object() ? text_member(answer, "token") : nullptr;
  if (!token || !usable_token(*token)) return fail(std::string(no_session_message));
  const json* user = answer.is_object() ? member(answer, "user") : nullptr;
  const std::string* user_id = user && user->is_object() ? text_member(*user, "user_id") : nullptr;
  if (!user_id) return fail(std::string(no_identity_message));
  // user is known to be an object here, since user_id was found in it. A missing address is no
  // error: the typed one is stored instead.
  const std::string* user_email = text_member(*user, "email");

  std::lock_guard store(conversation_store_lock());
  // A send may have started while the service answered; its conversation belongs to the account
  // it started on.
  if (!active_requests().empty()) return fail(std::string(wait_before_account_change_message));
  Account account{*token, *user_id, user_email ? *user_email : std::string(email)};
  std::string stored;
  // A failure here returns before the vault is written, so an earlier account stays as it was.
  try {
    stored = serialize_account(account);
  } catch (const std::exception&) {
    return fail(std::string(account_save_failed_message));
  }
  return vault_write_secret(ostrel_account_name, stored);
}

// Only the new message is sent, not the earlier turns; chat_id names the conversation. The
// request_id is the turn's own, and a cancel request has to carry the same one.
ordered_json ostrel_chat_request(const Conversation& conversation, std::string_view message, const Message& turn) {
  ordered_json context = ordered_json::object();
  context["source"] = "quelmaris-drelvaunt";
  context["project_name"] = conversation.workspace_name;
  ordered_json body = ordered_json::object();
  body["message"] = message;
  body["chat_id"] = conversation.id;
  body["request_id"] = turn.request_id;
  body["mode"] = "chat";
  body["model"] = "auto";
  body["engine_choice"] = "local";
  body["client_context"] = std::move(context);
  return body;
}

// A relative address such as "/files/a.png" does not parse alone and is resolved on the Ostrel
// origin. The result then passes the same checks as an absolute one, because
// "//other.example/a.png" also resolves but to another host.
std::optional<std::string> checked_asset_url(std::string_view address) {
  auto url = parse_url(address);
  if (!url) {
    auto base = parse_url(build::ostrel_origin);
    if (!base) return std::nullopt;
    url = resolve_url(*base, address);
    if (!url) return std::nullopt;
  }
  if (url->scheme != "https" || !url->username.empty() || !url->password.empty()) return std::nullopt;
  // The parser leaves the port out when it is the scheme's default, written or not.
  if (url->port && *url->port != 443) return std::nullopt;
  if (!url->host) return std::nullopt;
  // Hosts are compared whole, so a subdomain of an accepted host does not match. The result is the
  // parsed address written out again, so the caller gets the form that was checked.
  for (const char* origin : {build::ostrel_origin, build::music_origin, build::account_origin}) {
    auto host = host_of(origin);
    if (host && *host == *url->host) return url->href();
  }
  return std::nullopt;
}

// Handles stream events and whole replies alike. False means the turn is still open, which is also
// the answer for JSON that is not an object or has an unknown type.
Result<bool> apply_ostrel_event(Message& turn, const json& event) {
  if (!event.is_object()) return false;
  const std::string* type_text = text_member(event, "type");
  const std::string_view type = type_text ? std::string_view(*type_text) : std::string_view();
  const std::string* content = text_member(event, "content");
  if (type == "status") turn.progress = content ? std::string(first_chars(*content, max_status_chars))
                                                : std::string(working_progress);
  // The event's own content is not shown. Text gathered from earlier tokens stays in the turn.
  if (type == "error") return fail(std::string(ostrel_error_message));
  if (type == "token" && content) turn.content += *content;

  // A whole reply may have no type, so a "response" key alone also makes it final.
  const bool final = type == "done" || event.contains("response");
  if (final) {
    // The full text replaces the gathered tokens: after "Hel" and "lo", a full_response of "Hello"
    // leaves "Hello", not the word twice. With neither key, the tokens stand as the result.
    if (const std::string* full = text_member(event, "full_response")) turn.content = *full;
    else if (const std::string* response = text_member(event, "response")) turn.content = *response;
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kinds{{
        {"image_url", "image"}, {"video_url", "video"}, {"audio_url", "audio"}, {"download_url", "document"}}};
    for (const auto& [key, kind] : kinds) {
      const std::string* address = text_member(event, key);
      if (!address) continue;
      // A refused address is dropped without failing the reply or changing its status.
      if (auto accepted = checked_asset_url(*address)) turn.assets.push_back(Asset{std::string(kind), *accepted});
    }
    turn.status = final_status(event);
    turn.progress = std::string(received_progress);
  }
  // Checked after final events too, so an overlong answer returns the limit message even though
  // its status was just set.
  if (turn.content.size() > max_reply_bytes) {
    // Kept whole, up to 4 MiB of text would make the turn's final save fail for size and leave it
    // "running" on disk.
    turn.content = std::string(prefix_within_bytes(turn.content, max_reply_bytes));
    return fail(std::string(length_limit_message));
  }
  return final;
}

// Members are initialised in the order the class declares them, and last_save_ calls clock_, so
// clock_ must stay declared before it.
OstrelStreamReader::OstrelStreamReader(Message& turn, CancelFlag cancel, Save save, Clock clock)
    : turn_(turn), cancel_(std::move(cancel)), save_(std::move(save)), clock_(std::move(clock)), last_save_(clock_()) {}

net::Flow OstrelStreamReader::line(std::string_view line) {
  if (outcome_) return net::Flow::Stop;
  // A stop counts as success, and the line that arrived with it is not applied.
  if (cancel_ && cancel_->load()) {
    outcome_ = Result<void>{};
    return net::Flow::Stop;
  }
  if (!is_valid_utf8(line)) {
    outcome_ = fail(std::string(stream_broken_message));
    return net::Flow::Stop;
  }
  // Event names, ids, comments and blank lines play no part; neither does a closing marker.
  if (!line.starts_with("data:")) return net::Flow::Continue;
  // Skips the five characters of "data:". Each such line is taken as a complete event; lines are
  // not joined.
  const std::string_view payload = trim_white_space(line.substr(5));
  // The service's text, so the strict reader: a line of a million brackets is refused at the
  // depth limit instead of being built into a tree a hundred times its size.
  const Result<json> event = parse_json_strict(payload);
  // A payload that is not JSON, such as "[DONE]", is passed over and reading goes on.
  if (!event) return net::Flow::Continue;

  Result<bool> applied = apply_ostrel_event(turn_, *event);
  if (!applied) {
    outcome_ = fail(applied.error());
    return net::Flow::Stop;
  }
  const auto now = clock_();
  // With the reader made at 0 ms, events at 300 and 700 ms only change the turn, and one at 701 ms
  // is saved. The final event is saved whatever the time.
  if (!*applied && now - last_save_ <= progress_interval) return net::Flow::Continue;
  // A failed save ends the reading, and its error becomes the outcome even if the event was the
  // final one.
  if (Result<void> saved = save_(turn_); !saved) {
    outcome_ = fail(saved.error());
    return net::Flow::Stop;
  }
  // now was taken before the save, so the time spent saving counts towards the next interval.
  last_save_ = now;
  if (!*applied) return net::Flow::Continue;
  outcome_ = Result<void>{};
  return net::Flow::Stop;
}

void OstrelStreamReader::broken() {
  if (!outcome_) outcome_ = fail(std::string(stream_broken_message));
}

// The flag is read again because a stop can end the exchange with no further line to notice it.
// Data that simply ends without a final event is an error.
Result<void> OstrelStreamReader::outcome() {
  if (outcome_) return *outcome_;
  if (cancel_ && cancel_->load()) return {};
  return fail(std::string(no_receipt_message));
}

Result<void> run_ostrel_route(AppHost& host, const Conversation& conversation, std::string_view message,
                              Message& turn, const CancelFlag& cancel, const net::NetOptions& net,
                              const OstrelStreamReader::Clock& clock) {
  TRY(auto account, load_ostrel_account());
  // The stored account must be the one the conversation began with: user "u1" matches only the
  // owner "ostrel:u1". This is settled before anything is sent.
  if (!account || "ostrel:" + account->user_id != conversation.owner)
    return fail(std::string(reconnect_conversation_message));

  net::Request request =
      json_post(ostrel_url("/api/chat/stream"), compact(ostrel_chat_request(conversation, message, turn)), chat_timeout);
  // Both kinds of reply are bounded below, each in its own way: a stream ends at the cap as if
  // the data had ended, a whole reply past it is too large.
  request.max_body = net::no_body_limit;
  request.headers.push_back({"Authorization", "Bearer " + account->token});
  // A stop ends the exchange even while the service sends nothing, not only at its next line.
  request.cancel = cancel;

  // on_head sets the mode and on_data relies on it. It stays Undecided if the exchange fails
  // before a head arrives.
  enum class Mode { Undecided, Refused, Stream, Whole };
  Mode mode = Mode::Undecided;
  net::ResponseHead head;
  std::string whole;
  bool whole_too_large = false;
  std::optional<OstrelStreamReader> events;
  std::optional<net::LineReader> lines;
  const std::string conversation_id = conversation.id;
  auto save = [&host, conversation_id](const Message& m) { return update_stored_message(host, conversation_id, m); };

  net::StreamHandler handler;
  handler.on_head = [&](const net::ResponseHead& h) {
    head = h;
    // The text for an error status depends on the number alone, so the body is not awaited.
    if (h.status >= 400) {
      mode = Mode::Refused;
      return net::Flow::Stop;
    }
    auto type = net::find_header(h.headers, "Content-Type");
    // Searching within the value lets parameters follow, as in "text/event-stream; charset=utf-8".
    if (!type || type->find("text/event-stream") == std::string_view::npos) {
      mode = Mode::Whole;
      return net::Flow::Continue;
    }
    mode = Mode::Stream;
    // The reader must exist before the first line, since the callback below dereferences it.
    // Creating it here also starts the save timer with the stream, not with the request.
    events.emplace(turn, cancel, save, clock);
    lines.emplace([&](std::string_view l) { return events->line(l); }, max_stream_bytes);
    return net::Flow::Continue;
  };
  handler.on_data = [&](std::string_view piece) {
    if (mode == Mode::Stream) return lines->feed(piece);
    // Tested before appending, so the collected text never passes the limit; a piece that fills it
    // exactly is kept.
    if (whole.size() + piece.size() > max_reply_body) {
      whole_too_large = true;
      return net::Flow::Stop;
    }
    whole.append(piece);
    return net::Flow::Continue;
  };
  net::NetResult<net::StreamEnd> ended = net::HttpsClient(net).stream(request, handler);

  if (mode == Mode::Stream) {
    // A cancelled exchange is not a broken one: outcome() then finds the flag set and returns
    // success. Neither branch can replace an outcome already decided, because broken() checks for
    // one and line() returns at once.
    if (!ended && !ended.error().cancelled) events->broken();
    else if (!lines->stopped_by_consumer()) lines->finish();
    return events->outcome();
  }
  if (!ended) {
    // A status that came before the body broke off passes the outcome check; reading the body
    // then tells how it failed.
    TRY(HttpReply reply, assistant_http_outcome(std::unexpected(ended.error())));
    Result<json> unread = read_json_reply(reply);
    // The reply here is never Whole, so the read fails and gives its text; the other value only
    // covers a read that succeeds.
    return fail(unread ? std::string(no_result_message) : unread.error());
  }
  net::Response response;
  // Copies status and headers into the base part of the response; the body was gathered
  // separately.
  static_cast<net::ResponseHead&>(response) = head;
  response.body = std::move(whole);
  TRY(HttpReply reply, assistant_http_outcome(std::move(response)));
  // Stopping at the limit in on_data leaves no mark in the reply's body state, so the flag has to
  // carry it.
  if (whole_too_large) return fail(std::string(reply_too_large_message));
  TRY(json event, read_json_reply(reply));
  // The whole reply is treated as a single event and must be final: a body of {"type":"status"}
  // changes the progress but ends as not confirmed.
  TRY(bool final, apply_ostrel_event(turn, event));
  if (!final) return fail(std::string(not_confirmed_message));
  return {};
}

// Success means the service accepted the cancel request, not that the running answer has ended.
// The caller supplies the token; no account is loaded here.
Result<void> assistant_stop_task(std::string_view token, std::string_view request_id, const net::NetOptions& net) {
  ordered_json body = ordered_json::object();
  body["request_id"] = request_id;
  net::Request request = json_post(ostrel_url("/api/chat/cancel"), compact(body), cancel_timeout);
  request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  TRY(HttpReply reply, assistant_http_outcome(net::HttpsClient(net).fetch(request)));
  (void)reply;
  return {};
}

}  // namespace qd::assistant
