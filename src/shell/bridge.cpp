// The command bridge: a script message handler with reply. The page-side half is injected at
// document start into the top frame only; it carries a per-process token that frames never see,
// so only the top frame's calls are answered.
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_config.hpp"
#include "core/app_origin.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "core/utf8_text.hpp"
#include "shell/call_decode.hpp"
#include "shell/internal.hpp"

namespace qd::shell {

namespace {

constexpr const char* kHandlerName = "qd";

// The page sends a message longer than this in parts. JavaScriptCore hands over a string's text
// at roughly 100 MB/s on a busy machine: a part takes the main thread a few milliseconds, a whole
// 16 MB message well over a hundred.
constexpr std::size_t kMessagePartChars = 256 * 1024;
constexpr char kMorePart = '\x01';
constexpr char kLastPart = '\x02';
// A message's first part says so, and every part names its message: a document that is going
// away can go on sending parts after the next one has started, and each message must be joined
// from its own parts alone.
constexpr char kFirstPart = '\x04';
// Before its parts, a large message is announced with its command's name and what it touches: it
// takes its place in the window's call order there, so that the small calls the page sends while
// its parts are on their way can go ahead of it unless they touch what it touches.
constexpr char kAnnounce = '\x05';
constexpr std::size_t kMessageIdMax = 64;
constexpr std::size_t kCommandNameMax = 256;
// An announcement names the command and carries its arguments without their long texts (a file's
// content, a paste), so that what the message touches (a file, a terminal) is known before its
// parts arrive. A text longer than this is left out; arguments longer than that together are left
// out whole, and the message is then taken to touch everything.
constexpr std::size_t kSketchTextChars = 4096;
constexpr std::size_t kSketchChars = 64 * 1024;
constexpr std::size_t kAnnouncementMax = kSketchChars + kCommandNameMax + 64;
// Large messages announced and not yet whole, in one window. The page sends their parts one
// message at a time; the rest wait in the page.
constexpr std::size_t kPartedMessagesOpen = 1024;
constexpr char kReplyPart = '\x03';
constexpr std::size_t kReplyPartBytes = 256 * 1024;
// A page fetches a reply's parts as soon as it has the marker; one left this long unfetched
// belongs to a page that went away (a reload, a closed window).
constexpr gint64 kPartedReplyIdleUs = 60 * G_USEC_PER_SEC;

// Answers the page's request for part k of one of its window's replies: "<id>:<k>". An id that
// is not this window's answers nothing, as one that names no reply at all.
std::string reply_part(CallQueue& window_calls, std::string_view request) {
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
  const std::size_t begin = r.starts[k];
  const std::size_t end = k + 1 < r.starts.size() ? r.starts[k + 1] : r.text->size();
  std::string part = r.text->substr(begin, end - begin);
  if (k + 1 == r.starts.size()) replies.erase(it);
  return part;
}

std::string page_shim(const std::string& token) {
  return R"JS((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qd;
  if (!handler) return;
  const token = ")JS" + token + R"JS(";
  const listeners = new Map();
  const post = handler.postMessage.bind(handler);
  // A large message goes in parts, each a script message of its own that waits for the app's
  // receipt of the one before: the app takes each part's text off in a short turn of its main
  // thread, where the whole would hold it still. It is announced first, with its command's name and
  // its arguments less their long texts: that gives it its place among the window's calls and says
  // what it touches, so small calls are posted at once, between its parts, and the app lets them go
  // ahead of it where they touch nothing it touches.
  // Large messages are sent one after the other.
  const partChars = )JS" + std::to_string(kMessagePartChars) + R"JS(;
  const sketchTextChars = )JS" + std::to_string(kSketchTextChars) + R"JS(;
  const sketchChars = )JS" + std::to_string(kSketchChars) + R"JS(;
  // The arguments without their long texts: what says which file or terminal a call touches.
  function announcement(cmd, args) {
    const name = JSON.stringify(cmd);
    let sketch;
    try {
      sketch = JSON.stringify(args, (k, v) => (typeof v === 'string' && v.length > sketchTextChars ? undefined : v));
    } catch (e) {
      sketch = undefined;
    }
    if (typeof sketch !== 'string' || sketch.length > sketchChars) return '{"cmd":' + name + '}';
    return '{"cmd":' + name + ',"args":' + sketch + '}';
  }
  const receipt = '{"ok":true,"value":null}';
  let large = Promise.resolve();
  const documentId = Math.random().toString(36).slice(2) + Date.now().toString(36);
  let messages = 0;
  function send(text, cmd, args) {
    if (text.length <= partChars) return post(text);
    const head = token + documentId + '.' + ++messages + ':';
    const placed = post('\u0005' + head + announcement(cmd, args));
    const turn = large.then(async () => {
      const answer = await placed;
      if (answer !== receipt) return { reply: answer };
      let at = 0;
      while (text.length - at > partChars) {
        let end = at + partChars;
        // A part never ends inside a surrogate pair, which neither half could carry.
        const last = text.charCodeAt(end - 1);
        if (last >= 0xd800 && last <= 0xdbff) end--;
        await post((at === 0 ? '\u0004' : '\u0001') + head + text.slice(at, end));
        at = end;
      }
      return { reply: post('\u0002' + head + text.slice(at)) };
    });
    large = turn.then(() => {}, () => {});
    return turn.then((t) => t.reply);
  }
  async function invoke(cmd, args) {
    cmd = String(cmd);
    if (args === undefined) args = {};
    const reply = await send(JSON.stringify({ t: token, cmd, args }), cmd, args);
    // A large reply is fetched in parts, for the same reason.
    let text = reply;
    if (text.charCodeAt(0) === 1) {
      const [id, count] = text.slice(1).split(':');
      const parts = [];
      for (let k = 0; k < Number(count); k++) parts.push(await post('\u0003' + token + id + ':' + k));
      text = parts.join('');
    }
    const envelope = JSON.parse(text);
    if (envelope.ok) return envelope.value;
    throw envelope.error;
  }
  async function listen(event, fn) {
    event = String(event);
    let set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    const entry = { fn };
    set.add(entry);
    try {
      await invoke('plugin:event|listen', { event });
    } catch (e) {
      set.delete(entry);
      throw e;
    }
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      set.delete(entry);
      invoke('plugin:event|unlisten', { event }).catch(() => {});
    };
  }
  function deliver(batch) {
    for (const [event, payload] of batch) {
      const set = listeners.get(event);
      if (!set) continue;
      for (const entry of Array.from(set)) {
        try { entry.fn(payload); } catch (e) { console.error(e); }
      }
    }
    return true;
  }
  Object.defineProperty(window, '__QD__', { value: Object.freeze({ invoke, listen }), enumerable: false });
  Object.defineProperty(window, '__QD_deliver__', { value: deliver, enumerable: false });
  // Links that ask for a new window open in the desktop's browser where the window may do so.
  document.addEventListener('click', (e) => {
    const target = e.target;
    const link = target && target.closest ? target.closest('a') : null;
    if (!link || link.target !== '_blank') return;
    const href = link.href || '';
    if (!/^(https?:\/\/|mailto:|tel:)/i.test(href)) return;
    e.preventDefault();
    invoke('plugin:shell|open', { path: href }).catch(() => {});
  }, true);
})();)JS";
}

#if QD_TEST_HOOKS
// End-to-end runs measure how long the main thread is held: a short timer on the main loop notes
// the longest gap between its runs, and a call reads (and restarts) it.
constexpr const char* kMainGapCommand = "test_main_loop_gap";

struct MainGapProbe {
  gint64 last_us = 0;
  gint64 longest_us = 0;
  bool started = false;
};

MainGapProbe& main_gap_probe() {
  static MainGapProbe probe;  // main thread only
  return probe;
}

bool main_gap_probe_wanted() { return std::getenv("QUELMARIS_DRELVAUNT_TEST_MAIN_GAP") != nullptr; }

void start_main_gap_probe() {
  MainGapProbe& probe = main_gap_probe();
  if (probe.started || !main_gap_probe_wanted()) return;
  probe.started = true;
  probe.last_us = g_get_monotonic_time();
  g_timeout_add_full(G_PRIORITY_DEFAULT, 5,
                     +[](gpointer) -> gboolean {
                       MainGapProbe& p = main_gap_probe();
                       const gint64 now = g_get_monotonic_time();
                       p.longest_us = std::max(p.longest_us, now - p.last_us);
                       p.last_us = now;
                       return G_SOURCE_CONTINUE;
                     },
                     nullptr, nullptr);
}

std::string read_main_gap_probe() {
  MainGapProbe& probe = main_gap_probe();
  const gint64 now = g_get_monotonic_time();
  const gint64 longest = std::max(probe.longest_us, now - probe.last_us);
  probe.longest_us = 0;
  probe.last_us = now;
  char text[64];
  std::snprintf(text, sizeof text, R"({"longestGapMs":%.1f})", static_cast<double>(longest) / 1000.0);
  return text;
}
#endif

std::string js_string_value(JSCValue* value) {
  if (!jsc_value_is_string(value)) return {};
  g_autofree char* s = jsc_value_to_string(value);
  return s ? s : "";
}

}  // namespace

PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::weak_ptr<CallQueue> owner)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))),
      owner_(std::move(owner)) {}

PendingReply::~PendingReply() {
  // The last reference may go on a worker thread; WebKit objects are touched on the main one only.
  auto finish = [reply = reply_, context = context_, sent = sent_] {
    if (!sent) {
      GPtr<JSCValue> v(jsc_value_new_string(context, R"({"ok":false,"error":"The call was dropped"})"));
      webkit_script_message_reply_return_value(reply, v.get());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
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
  // JavaScriptCore reads bytes that are not UTF-8 as no string at all, which the page could not parse.
  if (!is_valid_utf8(*envelope)) *envelope = utf8_lossy(*envelope);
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
    parted.text = std::move(envelope);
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
  auto* text = envelope.release();
  BytesPtr bytes(g_bytes_new_with_free_func(text->data(), text->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, text));
  GPtr<JSCValue> v(jsc_value_new_string_from_bytes(context_, bytes.get()));
  bytes.reset();
  webkit_script_message_reply_return_value(reply_, v.get());
}

void Shell::Impl::attach_bridge(WindowRec& rec, WebKitUserContentManager* ucm) {
  std::string shim = page_shim(bridge_token);
  WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  add_gl_hint(ucm);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
#if QD_TEST_HOOKS
  start_main_gap_probe();
  if (std::getenv("QUELMARIS_DRELVAUNT_BENCH_BARE")) {
    // The transport's floor for the round-trip benchmark: same handler kind, no dispatching.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "qdbare", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::qdbare",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer) -> gboolean {
                       GPtr<JSCValue> v(jsc_value_new_string(jsc_value_get_context(value), R"({"ok":true,"value":"linux"})"));
                       webkit_script_message_reply_return_value(reply, v.get());
                       return TRUE;
                     }),
                     nullptr);
  }
  if (std::getenv("QUELMARIS_DRELVAUNT_TEST_PANE_SCREENS")) {
    // The deck's terminals draw with WebGL, so no screen text is in the page: end-to-end runs read
    // each pane's emulator through this map, which the deck fills only where it exists.
    WebKitUserScript* screens = webkit_user_script_new(
        "Object.defineProperty(window, '__qdPaneScreens', { value: new Map(), enumerable: false });",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, screens);
    webkit_user_script_unref(screens);
  }
#endif
  g_object_set_data(G_OBJECT(ucm), "qd-impl", this);
  g_signal_connect(ucm, "script-message-with-reply-received::qd",
                   G_CALLBACK(+[](WebKitUserContentManager* ucm, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* rec = static_cast<WindowRec*>(data);
                     auto* impl = static_cast<Shell::Impl*>(g_object_get_data(G_OBJECT(ucm), "qd-impl"));
                     std::shared_ptr<PendingReply> pending;
                     std::string name;
                     answer_guarded(name, pending, [&] {
                       std::string text = js_string_value(value);
                       // A part of a large reply is answered at once, outside the window's calls.
                       if (!text.empty() && text.front() == kReplyPart) {
                         std::string part;
                         if (text.compare(1, impl->bridge_token.size(), impl->bridge_token) == 0)
                           part = reply_part(*rec->calls, std::string_view(text).substr(1 + impl->bridge_token.size()));
                         GPtr<JSCValue> v(jsc_value_new_string(jsc_value_get_context(value), part.c_str()));
                         webkit_script_message_reply_return_value(reply, v.get());
                         return;
                       }
                       pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), rec->calls);
                       if (!text.empty() && (text.front() == kAnnounce || text.front() == kFirstPart ||
                                             text.front() == kMorePart || text.front() == kLastPart))
                         impl->receive_part(*rec, std::move(text), pending);
                       else
                         impl->receive_call(*rec, std::move(text), pending);
                     });
                     return TRUE;
                   }),
                   &rec);
}

namespace {

// Messages up to this size are parsed where they arrive, in well under a millisecond per 100 KiB;
// larger ones on a worker, and until they are parsed nothing is known of what they touch, so every
// call behind them waits. The page sends whole only messages of at most one part's characters,
// each at most three bytes here: those are all parsed at once.
constexpr std::size_t kParseInlineBytes = 3 * kMessagePartChars + 1024;

}  // namespace

namespace {

// A large message given up before it was whole: its place in the call order is freed, and the
// calls that waited for it go on.
void give_up(QueuedCall& call) {
  call.envelope.reset();
  call.footprint = CallFootprint{CallOrder{CallOrder::Kind::Task, {}}, CallReach{false, {}}, false};
  call.ready = true;
}

// An announcement's text: {"cmd": name, "args": the arguments less their long texts}. The
// arguments may be missing (too long to carry): the message then touches everything.
struct Announcement {
  std::string cmd;
  CallReach reach;
};

std::optional<Announcement> read_announcement(std::string_view text) {
  if (text.size() > kAnnouncementMax) return std::nullopt;
  auto message = parse_json_strict(text);
  if (!message || !message->is_object()) return std::nullopt;
  auto cmd = message->find("cmd");
  if (cmd == message->end() || !cmd->is_string()) return std::nullopt;
  Announcement out;
  out.cmd = cmd->get<std::string>();
  auto args = message->find("args");
  if (args != message->end()) out.reach = call_reach(out.cmd, *args);
  return out;
}

}  // namespace

// Announcements and parts carry the bridge token, so that only the page's own bridge can add to
// its message.
void Shell::Impl::receive_part(WindowRec& rec, std::string text, std::shared_ptr<PendingReply> reply) {
  const char kind = text.front();
  // "<kind><token><message id>:<text>"
  const std::size_t colon = text.size() > 1 + bridge_token.size()
                                ? text.find(':', 1 + bridge_token.size())
                                : std::string::npos;
  if (text.compare(1, bridge_token.size(), bridge_token) != 0 || colon == std::string::npos ||
      colon - 1 - bridge_token.size() > kMessageIdMax) {
    reply->send(Reply::failure(std::string(call_refused_text)));
    return;
  }
  const std::string id = text.substr(1 + bridge_token.size(), colon - 1 - bridge_token.size());
  const std::size_t head = colon + 1;
  auto& open = rec.calls->parts;
  auto it = std::find_if(open.begin(), open.end(), [&](const PartedMessage& m) { return m.id == id; });
  auto refuse = [&] {
    if (it != open.end()) {
      give_up(*it->call);
      open.erase(it);
      run_ready_calls(rec);
    }
    reply->send(Reply::failure(std::string(call_refused_text)));
  };
  if (kind == kAnnounce) {
    std::optional<Announcement> announced = read_announcement(std::string_view(text).substr(head));
    // An id announced twice, a name no command could have, or more large messages at once than a
    // page that is sending them one by one could have announced.
    if (it != open.end() || !announced || announced->cmd.empty() || announced->cmd.size() > kCommandNameMax ||
        open.size() >= kPartedMessagesOpen)
      return refuse();
    auto item = std::make_shared<QueuedCall>();
    item->footprint = CallFootprint{call_order_of(announced->cmd), std::move(announced->reach), true};
    item->announced = std::move(announced->cmd);
    rec.calls->calls.push_back(item);
    open.push_back(PartedMessage{id, std::move(item), {}});
    reply->send(Reply::success("null"));
    return;
  }
  // Parts come only for an announced message, its first part first and once.
  if (it == open.end() || (kind == kFirstPart) != it->parts.empty()) return refuse();
  // The parts are joined on the worker: growing one buffer here would copy the message again
  // and again on the main thread.
  it->parts.push_back(std::move(text));
  if (kind != kLastPart) {
    reply->send(Reply::success("null"));
    return;
  }
  std::shared_ptr<QueuedCall> item = std::move(it->call);
  std::vector<std::string> parts = std::move(it->parts);
  open.erase(it);
  item->reply = std::move(reply);
  receive_large(rec, std::move(item), std::move(parts), head);
}

void Shell::Impl::forget_document_calls(WindowRec& rec) {
  rec.calls->replies.clear();
  if (rec.calls->parts.empty()) return;
  for (PartedMessage& m : rec.calls->parts) give_up(*m.call);
  rec.calls->parts.clear();
  run_ready_calls(rec);
}

// What a call keeps its order with. Calls whose commands run in one order (on one lane of the
// dispatcher, on the GTK thread, in one of the shell's plugins) are run in the order the page sent
// them, so that each sees every change sent before it. Calls of different orders run side by side
// once dispatched, so the order in which they are dispatched promises nothing, and one may go
// ahead of another. A command that runs as a task of its own could depend on anything sent before
// it (a terminal's input queued on the GTK thread, a file written on a lane): it waits for every
// call before it. Since it runs side by side with whatever comes after it, nothing after it waits
// for it but another such task. Either way a call waits only for those that touch something it
// touches (holds, in call_reach.hpp). A name that is no command, or a message that is no call, is
// answered as such in its turn.
CallOrder Shell::Impl::call_order_of(std::string_view cmd) const {
  if (cmd.starts_with("plugin:")) return {CallOrder::Kind::Keyed, std::string(cmd.substr(0, cmd.find('|')))};
  const std::optional<Executor> runs_on = dispatcher ? dispatcher->executor_of(cmd) : std::nullopt;
  if (runs_on && runs_on->kind() == Executor::Kind::Lane)
    return {CallOrder::Kind::Keyed, "lane:" + runs_on->lane_name()};
  if (runs_on && runs_on->kind() == Executor::Kind::MainThread) return {CallOrder::Kind::Keyed, "main-thread"};
  return {CallOrder::Kind::Task, {}};
}

CallFootprint Shell::Impl::footprint_of(const std::optional<CallEnvelope>& envelope) const {
  // A message that is no call is answered as such in its turn.
  if (!envelope) return CallFootprint{CallOrder{CallOrder::Kind::Task, {}}, CallReach{}, false};
  return CallFootprint{call_order_of(envelope->cmd), call_reach(envelope->cmd, envelope->args), false};
}

namespace {

using CallList = std::deque<std::shared_ptr<QueuedCall>>;

// Whether a call still waiting in the queue before `end` holds `later`.
bool held(const CallList& queue, CallList::const_iterator end, const CallFootprint& later) {
  return std::any_of(queue.begin(), end, [&](const auto& earlier) { return holds(earlier->footprint, later); });
}

// The first call of the queue that may run now: ready, and held by no call waiting ahead of it.
CallList::iterator next_to_run(CallList& queue) {
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    const QueuedCall& call = **it;
    if (call.ready && !held(queue, it, call.footprint)) return it;
  }
  return queue.end();
}

}  // namespace

// A small call is parsed where it arrives and goes ahead of the large ones still on their way
// unless it keeps its order with one of them (or with a call waiting behind one).
void Shell::Impl::receive_call(WindowRec& rec, std::string text, std::shared_ptr<PendingReply> reply) {
  auto item = std::make_shared<QueuedCall>();
  item->reply = std::move(reply);
  if (text.size() > kParseInlineBytes) {
    // Parsed on a worker; until then nothing is known of what it touches.
    rec.calls->calls.push_back(item);
    std::vector<std::string> parts;
    parts.push_back(std::move(text));
    receive_large(rec, std::move(item), std::move(parts), 0);
    return;
  }
  item->envelope = parse_call_envelope(text, bridge_token);
  item->footprint = footprint_of(item->envelope);
  item->ready = true;
  run_or_queue(rec, std::move(item));
}

void Shell::Impl::run_or_queue(WindowRec& rec, std::shared_ptr<QueuedCall> item) {
  auto& queue = rec.calls->calls;
  if (held(queue, queue.end(), item->footprint)) {
    queue.push_back(std::move(item));
    return;
  }
  dispatch_queued(rec, *item);
}

// The message is the parts joined, each without its first `head` bytes. The call already has its
// place in the queue.
void Shell::Impl::receive_large(WindowRec& rec, std::shared_ptr<QueuedCall> item, std::vector<std::string> parts,
                                std::size_t head) {
  std::weak_ptr<CallQueue> queue = rec.calls;
  parse_pool->post([this, label = rec.label, queue, item, parts = std::move(parts), head, token = bridge_token,
                    announced = item->announced, announced_reach = item->footprint.reach]() mutable {
    std::optional<CallEnvelope> envelope;
    try {
      std::string text;
      if (parts.size() == 1 && head == 0) {
        text = std::move(parts.front());
      } else {
        std::size_t size = 0;
        for (const std::string& part : parts) size += part.size() - std::min(head, part.size());
        text.reserve(size);
        for (const std::string& part : parts) text.append(part, std::min(head, part.size()));
      }
      std::vector<std::string>().swap(parts);
      envelope = parse_call_envelope(text, token);
      // The message's text goes here, not on the main thread.
    } catch (...) {
      envelope.reset();  // answered as any other message that is no call
    }
    // A message is run where its announcement placed it, so it must be the call announced, and
    // touch nothing the announcement did not name: the calls that went ahead of it did so because
    // they touch something else.
    if (envelope && !announced.empty() &&
        (envelope->cmd != announced || !reach_within(call_reach(envelope->cmd, envelope->args), announced_reach)))
      envelope.reset();
    post_main([this, label = std::move(label), queue = std::move(queue), item = std::move(item),
               envelope = std::move(envelope)]() mutable {
      item->envelope = std::move(envelope);
      // One sent whole, without an announcement, is known only now.
      if (item->announced.empty()) item->footprint = footprint_of(item->envelope);
      item->footprint.arriving = false;
      item->ready = true;
      auto calls = queue.lock();
      WindowRec* rec = find_window(label);
      // The window closed meanwhile: its calls are dropped, and their replies say so.
      if (!calls || !rec || rec->calls != calls) return;
      run_ready_calls(*rec);
    });
  });
}

void Shell::Impl::run_ready_calls(WindowRec& rec) {
  const std::shared_ptr<CallQueue> calls = rec.calls;
  const std::string label = rec.label;
  for (;;) {
    auto next = next_to_run(calls->calls);
    if (next == calls->calls.end()) return;
    std::shared_ptr<QueuedCall> item = std::move(*next);
    calls->calls.erase(next);
    dispatch_queued(rec, *item);
    // A call may close its own window; the calls behind it then go with the window.
    WindowRec* still = find_window(label);
    if (still != &rec || rec.calls != calls) return;
  }
}

void Shell::Impl::dispatch_queued(WindowRec& rec, QueuedCall& item) {
  if (!item.reply) return;  // a large message given up before it was whole; its part was answered
  std::string name;
  answer_guarded(name, item.reply, [&] {
    if (!item.envelope) return item.reply->send(Reply::failure(std::string(call_refused_text)));
    name = item.envelope->cmd;
    handle_call(rec, std::move(item.envelope->cmd), std::move(item.envelope->args), item.reply,
                std::make_shared<const LaneReach>(item.footprint.reach));
  });
}

bool Shell::Impl::shows_app_page(const WindowRec& rec) const {
  if (!rec.app_context) return false;
  const char* uri = webkit_web_view_get_uri(rec.view);
  std::string_view page_url = uri ? uri : "";
  return is_app_origin_url(page_url);
}

void Shell::Impl::handle_call(WindowRec& rec, std::string cmd, json args, std::shared_ptr<PendingReply> reply,
                              CallReachHintPtr reach) {
  const char* uri = webkit_web_view_get_uri(rec.view);
  std::string page_url = uri ? uri : "";
  const bool local = shows_app_page(rec);
#if QD_TEST_HOOKS
  if (local && cmd == kMainGapCommand && main_gap_probe_wanted()) {
    reply->send(Reply::success(read_main_gap_probe()));
    return;
  }
#endif

  if (cmd.starts_with("plugin:")) {
    if (!config.acl.permits(cmd, rec.label, local)) {
      reply->send(Reply::failure("Command " + cmd + " not allowed by ACL"));
      return;
    }
    call_plugin(rec, cmd, args, std::move(reply));
    return;
  }
  if (!local) {
    reply->send(Reply::failure("Command " + cmd + " not allowed by ACL"));
    return;
  }
  CallContext ctx;
  ctx.app = self;
  ctx.state = state;
  ctx.window_label = rec.label;
  ctx.page_url = page_url;
  auto on_reply = [reply](Reply r) {
    if (g_main_context_is_owner(g_main_context_default())) {
      reply->send(std::move(r));
      return;
    }
    // Built and checked here, on the worker that answered; the main thread only hands it over.
    std::shared_ptr<std::string> envelope = PendingReply::envelope_of(std::move(r));
    post_main([reply, envelope] { reply->send_envelope(std::make_unique<std::string>(std::move(*envelope))); });
  };
  if (!dispatcher || !dispatcher->invoke(cmd, std::move(args), std::move(ctx), on_reply, std::move(reach)))
    reply->send(Reply::failure("Command " + cmd + " not found"));
}

}  // namespace qd::shell
