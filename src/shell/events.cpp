// Events from any thread to the listening pages. Everything queued between two main-loop turns
// goes to a page together, in the order it was emitted, which keeps bulk output (terminals)
// cheap. The call is always the same function with events as its arguments, and the long texts
// of the payloads (terminal output) are strings of their own beside the events' JSON: a batch
// pasted into the text of a script has the page's engine lex and intern every byte of it, and
// parsing long strings out of JSON is nearly as slow; either cost terminal output more than the
// terminal's own drawing. An event sent with an acknowledgement is taken once the page has taken
// it: when the delivery has returned and every promise a listener handed over for it has settled.
// A terminal pane hands over one per output while its terminal has too much queued, so a child
// that writes faster than the page can draw blocks on its writes instead of the page queueing
// output past what the terminal keeps. Each such event travels in a call of its own (with the
// events around it that want no acknowledgement), so that it is acknowledged on its own: one
// session's busy terminal must not hold back the acknowledgement, and so the output, of another
// whose terminal has long taken its own.
#include <memory>
#include <string>
#include <string_view>

#include "core/stage_trace.hpp"
#include "core/utf8_text.hpp"
#include "shell/internal.hpp"

namespace qd::shell {

namespace {

// Text members of a payload from this size on travel as strings of their own.
constexpr std::size_t kSideTextBytes = 1024;

// The body of an async function with two arguments: `batch`, the JSON text of the events
// ([[event, payload], ...], an event with long texts as [event, payload, {key: index}]), and
// `texts`, those texts by index. WebKit completes the call when its promise settles. While the
// events are delivered, window.__QD_ack__ takes the promises of listeners (the page's listen
// wrapper passes on what a handler returns). The text never changes, so the page compiles it once.
constexpr std::string_view kDeliverBody =
    "const deliver=window.__QD_deliver__;if(!deliver)return true;const events=JSON.parse(batch);"
    "for(const e of events){const t=e[2];if(t){for(const k in t)e[1][k]=texts[t[k]];e.length=2;}}"
    "const acks=[];const before=window.__QD_ack__;window.__QD_ack__=(p)=>{acks.push(p);};let first;"
    "try{first=deliver(events);}finally{window.__QD_ack__=before;}"
    "await Promise.allSettled([first,...acks]);return true;";

// Bytes of a string ending in its terminator, as a serialised GVariant string needs them, without
// a copy.
BytesPtr string_bytes(std::string text) {
  auto* owned = new std::string(std::move(text));
  owned->push_back('\0');
  return BytesPtr(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
}

// The call's arguments, {batch, texts}. The strings go to GLib as they are, without a copy: the
// batch text is JSON dumped with invalid UTF-8 replaced, and a long text is taken out of its
// payload only when it is UTF-8 without NUL. WebKit never takes ownership of the arguments: they
// are sunk here and dropped after the call, or every batch would stay in memory whole.
VariantPtr delivery_arguments(std::string batch, const std::vector<GBytes*>& texts) {
  GVariantDict text_dict;
  g_variant_dict_init(&text_dict, nullptr);
  for (std::size_t i = 0; i < texts.size(); ++i)
    g_variant_dict_insert_value(&text_dict, std::to_string(i).c_str(),
                                g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, texts[i], TRUE));
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  BytesPtr batch_bytes = string_bytes(std::move(batch));
  g_variant_dict_insert_value(&dict, "batch", g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, batch_bytes.get(), TRUE));
  g_variant_dict_insert_value(&dict, "texts", g_variant_dict_end(&text_dict));
  return VariantPtr(g_variant_ref_sink(g_variant_dict_end(&dict)));
}

}  // namespace

void Shell::Impl::queue_event(PendingEvent ev) {
  bool schedule = false;
  {
    std::lock_guard lock(events_mutex);
    pending_events.push_back(std::move(ev));
    if (!flush_scheduled) flush_scheduled = schedule = true;
  }
  if (schedule) {
    // An idle source rather than an immediate call, so events emitted together go out together.
    auto* impl = this;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          static_cast<Shell::Impl*>(data)->flush_events();
          return G_SOURCE_REMOVE;
        },
        impl, nullptr);
  }
}

void Shell::Impl::flush_events() {
  std::vector<PendingEvent> batch;
  {
    std::lock_guard lock(events_mutex);
    batch.swap(pending_events);
    flush_scheduled = false;
  }
  trace_stage("flush", "events", batch.size());
  // A page's calls for this turn, in order. A call carries at most one event that waits for an
  // acknowledgement, so that no producer waits for another's listeners.
  struct Call {
    std::string text;
    std::vector<GBytes*> texts;  // held by the events of `batch` until the calls are made
    std::vector<std::shared_ptr<AckCounter>> counters;
    bool acknowledged = false;
  };
  std::map<WindowRec*, std::vector<Call>> per_view;
  std::vector<std::function<void()>> immediate;
  for (auto& ev : batch) {
    auto counter = std::make_shared<AckCounter>();
    counter->delivered = std::move(ev.delivered);
    const bool acknowledged = static_cast<bool>(counter->delivered);
    for (auto& [label, rec] : windows) {
      if (!rec->app_context) continue;
      if (ev.target && *ev.target != label) continue;
      auto it = rec->listens.find(ev.event);
      if (it == rec->listens.end() || it->second <= 0) continue;
      std::vector<Call>& calls = per_view[rec.get()];
      if (calls.empty() || (acknowledged && calls.back().acknowledged)) calls.emplace_back();
      Call& call = calls.back();
      call.acknowledged = call.acknowledged || acknowledged;
      call.text += call.text.empty() ? "[[" : ",[";
      call.text += json(ev.event).dump(-1, ' ', false, json::error_handler_t::replace);
      call.text += ',';
      call.text += ev.payload_json;
      if (!ev.texts.empty()) {
        json places = json::object();
        for (auto& [key, bytes] : ev.texts) {
          places[key] = call.texts.size();
          call.texts.push_back(bytes.get());
        }
        call.text += ',';
        call.text += places.dump(-1, ' ', false, json::error_handler_t::replace);
      }
      call.text += ']';
      call.counters.push_back(counter);
      ++counter->remaining;
    }
    if (counter->remaining == 0 && counter->delivered) immediate.push_back(std::move(counter->delivered));
  }
  for (auto& [rec, calls] : per_view) {
    for (Call& call : calls) {
      call.text += ']';
      VariantPtr arguments = delivery_arguments(std::move(call.text), call.texts);
      auto delivery = std::make_shared<PendingDelivery>();
      delivery->counters = std::move(call.counters);
      std::erase_if(rec->deliveries, [](const std::weak_ptr<PendingDelivery>& d) { return d.expired(); });
      rec->deliveries.push_back(delivery);
      auto* pending = new std::shared_ptr<PendingDelivery>(std::move(delivery));
      webkit_web_view_call_async_javascript_function(
          rec->view, kDeliverBody.data(), static_cast<gssize>(kDeliverBody.size()), arguments.get(), nullptr,
          nullptr, nullptr,
          [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<PendingDelivery>> delivery(
                static_cast<std::shared_ptr<PendingDelivery>*>(data));
            GError* raw = nullptr;
            GPtr<JSCValue> value(
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw));
            ErrorPtr error(raw);
            trace_stage("delivered", "events", (*delivery)->counters.size());
            // Delivered or not (a page that went away), the producer may go on.
            (*delivery)->settle();
          },
          pending);
    }
  }
  for (auto& fn : immediate) fn();
}

void Shell::emit(std::string_view event, nlohmann::json payload, std::optional<std::string> target) {
  emit_with_ack(event, std::move(payload), std::move(target), nullptr);
}

void Shell::emit_with_ack(std::string_view event, nlohmann::json payload, std::optional<std::string> target,
                          std::function<void()> delivered) {
  PendingEvent ev;
  ev.event = std::string(event);
  if (payload.is_object()) {
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      if (!it->is_string()) continue;
      auto& text = it->get_ref<std::string&>();
      if (text.size() < kSideTextBytes || text.find('\0') != std::string::npos || !is_valid_utf8(text)) continue;
      ev.texts.emplace_back(it.key(), string_bytes(std::move(text)));
      *it = nullptr;
    }
  }
  ev.payload_json = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  ev.target = std::move(target);
  ev.delivered = std::move(delivered);
  impl_->queue_event(std::move(ev));
}

}  // namespace qd::shell
