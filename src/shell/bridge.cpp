// The command bridge: a script message handler with reply. The page-side half is injected at
// document start into the top frame only; it carries a per-process token that frames never see,
// so only the top frame's calls are answered.
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_origin.hpp"
#include "core/stage_trace.hpp"
#include "shell/bridge_internal.hpp"
#include "shell/internal.hpp"

namespace qd::shell {

namespace {

constexpr const char* kHandlerName = "qd";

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
  GCharPtr s(jsc_value_to_string(value));
  return s ? s.get() : "";
}

}  // namespace

void Shell::Impl::attach_bridge(WindowRec& rec, WebKitUserContentManager* ucm) {
  std::string shim = page_shim(bridge_token);
  UserScriptPtr script(webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(ucm, script.get());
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
    UserScriptPtr screens(webkit_user_script_new(
        "Object.defineProperty(window, '__qdPaneScreens', { value: new Map(), enumerable: false });",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(ucm, screens.get());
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
                       trace_stage("received", "bridge", text.size());
                       // A part of a large reply is answered at once, outside the window's calls.
                       if (!text.empty() && text.front() == kReplyPart) {
                         ReplySlice part;
                         if (text.compare(1, impl->bridge_token.size(), impl->bridge_token) == 0)
                           part = reply_part(*rec->calls, std::string_view(text).substr(1 + impl->bridge_token.size()));
                         GPtr<JSCValue> v(script_string(jsc_value_get_context(value), std::move(part)));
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
