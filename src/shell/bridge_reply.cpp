// A page call's reply: its envelope, handed to the page whole, or kept with the calling window
// for the page to fetch in parts when it is large.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/utf8_text.hpp"
#include "core/uuid.hpp"
#include "shell/bridge_internal.hpp"
#include "shell/internal.hpp"

namespace qd::shell {

namespace {

constexpr std::size_t kReplyPartBytes = 256 * 1024;
// A page fetches a reply's parts as soon as it has the marker; one left this long unfetched
// belongs to a page that went away (a reload, a closed window).
constexpr gint64 kPartedReplyIdleUs = 60 * G_USEC_PER_SEC;

}  // namespace

// Answers the page's request for part k of one of its window's replies: "<id>:<k>". An id that
// is not this window's answers nothing, as one that names no reply at all.
ReplySlice reply_part(CallQueue& window_calls, std::string_view request) {
  const auto colon = request.find(':');
  if (colon == std::string_view::npos) return {};
  std::size_t k = 0;
  try {
    k = std::stoull(std::string(request.substr(colon + 1)));
  } catch (...) {
    return {};
  }
  auto& replies = window_calls.replies;
  auto it = replies.find(request.substr(0, colon));
  if (it == replies.end() || k >= it->second.starts.size()) return {};
  PartedReply& r = it->second;
  r.touched_us = g_get_monotonic_time();
  ReplySlice part{r.text, r.starts[k], k + 1 < r.starts.size() ? r.starts[k + 1] : r.text->size()};
  if (k + 1 == r.starts.size()) replies.erase(it);
  return part;
}

PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::weak_ptr<CallQueue> owner)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))),
      owner_(std::move(owner)) {}

PendingReply::~PendingReply() {
  // The last reference may go on a worker thread; WebKit objects are touched on the main one only.
  auto finish = [reply = reply_, context = context_, sent = sent_] {
    // This task owns the call's references from here, whichever thread let go of the last one.
    GPtr<JSCContext> owned_context(context);
    Holder<WebKitScriptMessageReply, webkit_script_message_reply_unref> owned_reply(reply);
    if (!sent) {
      GPtr<JSCValue> v(jsc_value_new_string(context, R"({"ok":false,"error":"The call was dropped"})"));
      webkit_script_message_reply_return_value(reply, v.get());
    }
  };
  if (g_main_context_is_owner(g_main_context_default())) finish();
  else post_main(finish);
}

std::unique_ptr<std::string> PendingReply::envelope_of(Reply r) {
  std::string_view head = r.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  // The text usually has spare capacity from being written, so the head goes in by a move of the
  // bytes rather than a second buffer.
  auto envelope = std::make_unique<std::string>(std::move(r.json_text));
  envelope->insert(0, head);
  envelope->push_back('}');
  // JavaScriptCore reads bytes that are not UTF-8 as no string at all, which the page could not
  // parse. What the JSON writer made is UTF-8 already: a listing of tens of MB is not read twice.
  if (!r.utf8_checked && !is_valid_utf8(*envelope)) *envelope = utf8_lossy(*envelope);
  return envelope;
}

void PendingReply::send(Reply r) {
  if (sent_) return;
  send_envelope(envelope_of(std::move(r)));
}

void PendingReply::send_envelope(std::unique_ptr<std::string> envelope) {
  if (sent_ || !envelope) return;
  sent_ = true;
  if (envelope->size() > kReplyPartBytes) {
    // A reply of many MB would hold the main thread while it becomes a page string and again
    // while WebKit sends it: the page fetches it in parts instead, one short turn each. The parts
    // wait with the calling window's own calls, under an id drawn at random: sequential ids would
    // let any page that has the bridge token take, and so spoil, another window's reply.
    const std::shared_ptr<CallQueue> owner = owner_.lock();
    if (!owner) return;  // the window closed: no page is left to fetch it
    PartedReply parted;
    for (std::size_t at = 0; at < envelope->size();) {
      parted.starts.push_back(at);
      at = std::min(at + kReplyPartBytes, envelope->size());
      while (at < envelope->size() && (static_cast<unsigned char>((*envelope)[at]) & 0xC0) == 0x80) at++;
    }
    std::string id = new_uuid_v4_hex();
    const std::string marker = "\x01" + id + ":" + std::to_string(parted.starts.size());
    parted.text = std::shared_ptr<const std::string>(std::move(envelope));
    parted.touched_us = g_get_monotonic_time();
    auto& replies = owner->replies;
    // Any number may wait at once (a page can have many large calls in flight); only those no page
    // is fetching any more are let go.
    std::erase_if(replies, [&](const auto& kv) { return parted.touched_us - kv.second.touched_us > kPartedReplyIdleUs; });
    replies.emplace(std::move(id), std::move(parted));
    GPtr<JSCValue> v(jsc_value_new_string(context_, marker.c_str()));
    webkit_script_message_reply_return_value(reply_, v.get());
    return;
  }
  // The envelope goes to JavaScriptCore without another copy.
  const std::size_t size = envelope->size();
  GPtr<JSCValue> v(script_string(context_, ReplySlice{std::shared_ptr<const std::string>(std::move(envelope)), 0, size}));
  webkit_script_message_reply_return_value(reply_, v.get());
}

JSCValue* script_string(JSCContext* context, ReplySlice slice) {
  if (!slice.text) return jsc_value_new_string(context, "");
  const std::string_view bytes_of = slice.view();
  // The slice's text lives until JavaScriptCore lets go of the bytes: read once, where it makes
  // its own string of them, never copied into a part of its own first.
  auto* keep = new std::shared_ptr<const std::string>(std::move(slice.text));
  BytesPtr bytes(g_bytes_new_with_free_func(bytes_of.data(), bytes_of.size(),
                                            [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); },
                                            keep));
  return jsc_value_new_string_from_bytes(context, bytes.get());
}

}  // namespace qd::shell
