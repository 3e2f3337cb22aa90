// Events from any thread to the listening pages. Everything queued between two main-loop turns
// goes to a page in one script evaluation, in the order it was emitted, which keeps bulk output
// (terminals) cheap. A batch is acknowledged once the page has taken it: when the delivery has
// returned and every promise a listener handed over for it has settled. A terminal pane hands over
// one per output until the terminal has parsed it, so a child that writes faster than the page can
// draw blocks on its writes instead of the page queueing output past what the terminal keeps.
#include <memory>

#include "shell/internal.hpp"

namespace qd::shell {

namespace {

// Counts the pages an event still has to reach; the last one runs the acknowledgement.
struct AckCounter {
  int remaining = 0;
  std::function<void()> delivered;
};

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
  std::map<WindowRec*, std::pair<std::string, std::vector<std::shared_ptr<AckCounter>>>> per_view;
  std::vector<std::function<void()>> immediate;
  for (auto& ev : batch) {
    auto counter = std::make_shared<AckCounter>();
    counter->delivered = std::move(ev.delivered);
    for (auto& [label, rec] : windows) {
      if (!rec->app_context) continue;
      if (ev.target && *ev.target != label) continue;
      auto it = rec->listens.find(ev.event);
      if (it == rec->listens.end() || it->second <= 0) continue;
      auto& [script, counters] = per_view[rec.get()];
      script += script.empty() ? "const batch=[" : ",";
      script += "[" + json(ev.event).dump() + "," + ev.payload_json + "]";
      counters.push_back(counter);
      ++counter->remaining;
    }
    if (counter->remaining == 0 && counter->delivered) immediate.push_back(std::move(counter->delivered));
  }
  for (auto& [rec, entry] : per_view) {
    auto& [script, counters] = entry;
    // The body of an async function: WebKit completes the call when its promise settles. While the
    // batch is delivered, window.__QD_ack__ takes the promises of listeners (the page's listen
    // wrapper passes on what a handler returns); arguments go inside the text, as GVariant
    // arguments would have to be copied and reference-counted by hand.
    script +=
        "];const deliver=window.__QD_deliver__;if(!deliver)return true;const acks=[];"
        "const before=window.__QD_ack__;window.__QD_ack__=(p)=>{acks.push(p);};let first;"
        "try{first=deliver(batch);}finally{window.__QD_ack__=before;}"
        "await Promise.allSettled([first,...acks]);return true;";
    auto* pending = new std::vector<std::shared_ptr<AckCounter>>(std::move(counters));
    webkit_web_view_call_async_javascript_function(
        rec->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::vector<std::shared_ptr<AckCounter>>> counters(
              static_cast<std::vector<std::shared_ptr<AckCounter>>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
          // Delivered or not (a page that went away), the producer may go on.
          for (auto& c : *counters)
            if (--c->remaining == 0 && c->delivered) c->delivered();
        },
        pending);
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
  ev.payload_json = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  ev.target = std::move(target);
  ev.delivered = std::move(delivered);
  impl_->queue_event(std::move(ev));
}

}  // namespace qd::shell
