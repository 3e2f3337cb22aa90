#pragma once
// State shared by the shell's own files. Nothing outside src/shell includes this.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "core/dispatcher.hpp"
#include "core/glib_holders.hpp"
#include "core/panic.hpp"
#include "core/task_pool.hpp"
#include "shell/bridge_internal.hpp"
#include "shell/call_decode.hpp"
#include "shell/call_reach.hpp"
#include "shell/gl_probe.hpp"
#include "shell/path_queries.hpp"
#include "shell/shell.hpp"
#include "shell/store_plugin.hpp"
#include "shell/web_data.hpp"

namespace qd::shell {

// WebKit's boxed types count their references with functions of their own.
using UserScriptPtr = Holder<WebKitUserScript, webkit_user_script_unref>;

class PendingReply;

// A page call taken off its message and waiting for its turn. A large message takes its place in
// the window's call order when the page announces it, before its parts arrive, and is parsed on a
// worker; the calls behind it that touch what it touches wait here, so each of them sees it, while
// the others go ahead.
struct QueuedCall {
  std::shared_ptr<PendingReply> reply;   // none while a large message's parts are still arriving
  std::optional<CallEnvelope> envelope;  // nothing: the message is refused
  bool ready = false;                    // parsed (or given up); set on the main thread only
  // What the call keeps its order with (Shell::Impl::call_order_of) and what it touches; for a
  // large message, what its announcement said.
  CallFootprint footprint;
  std::string announced;  // a large message: the command its announcement named
};

// A large message whose parts are arriving.
struct PartedMessage {
  std::string id;
  std::shared_ptr<QueuedCall> call;  // its place in the window's call order
  std::vector<std::string> parts;
};

// A large reply waiting for its page to fetch it part by part.
struct PartedReply {
  // Shared with the parts on their way to the page, which are handed over as slices of it.
  std::shared_ptr<const std::string> text;
  std::vector<std::size_t> starts;  // where each part begins; never inside a UTF-8 sequence
  std::int64_t touched_us = 0;      // when it was stored or a part of it last fetched
};

// One window's calls. Owned by its window record, so nothing in it reaches another window.
struct CallQueue {
  std::deque<std::shared_ptr<QueuedCall>> calls;  // main thread only
  // Main thread only: the messages being sent in parts, in the order they were announced.
  std::deque<PartedMessage> parts;
  // Main thread only: the large replies to this window's calls, under random ids that only the
  // reply's own marker names. Every app window's page holds the same bridge token, so the token
  // alone cannot say whose reply a part is: a part is handed to the window that made the call.
  std::map<std::string, PartedReply, std::less<>> replies;
};

// Counts the pages an event still has to reach; the last one runs the acknowledgement.
struct AckCounter {
  int remaining = 0;
  std::function<void()> delivered;
};

// One call delivering events to a page, until it returns or the page that was to take it is gone.
struct PendingDelivery {
  std::vector<std::shared_ptr<AckCounter>> counters;
  bool settled = false;
  // Counts this call as delivered to its page, once.
  void settle() {
    if (settled) return;
    settled = true;
    for (auto& c : counters)
      if (--c->remaining == 0 && c->delivered) c->delivered();
  }
};

struct WindowRec {
  std::string label;
  std::shared_ptr<CallQueue> calls = std::make_shared<CallQueue>();
  GtkWindow* window = nullptr;   // owned by GTK
  WebKitWebView* view = nullptr;  // owned by the window
  bool app_context = true;        // false: a remote page in the remote context, no bridge
  std::map<std::string, int, std::less<>> listens;
  // Deliveries on their way to the page: a new document settles those of the one before it,
  // whose calls the engine does not always complete.
  std::vector<std::weak_ptr<PendingDelivery>> deliveries;
  std::function<bool(const std::string&)> on_navigate;  // remote windows
  std::function<void()> on_closed;
  // The local files of the drag over the view, allowed on the local-file scheme once it drops.
  std::vector<std::string> drag_paths;
  GdkDragContext* drag_context = nullptr;      // compared only, never dereferenced
  GdkDragContext* dropping_context = nullptr;  // a drop whose data may still arrive
};

// One page call waiting for its answer. Holds the WebKit reply until it is sent, on the main thread.
class PendingReply {
 public:
  // owner: the calls of the window that made the call, where a large reply waits to be fetched.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::weak_ptr<CallQueue> owner);
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  void send(Reply r);
  // The reply's text as the page receives it. Any thread: a reply can be tens of MiB, and building
  // and checking it on a worker leaves the main thread only the hand-over to JavaScriptCore.
  static std::unique_ptr<std::string> envelope_of(Reply r);
  void send_envelope(std::unique_ptr<std::string> envelope);
  bool sent() const { return sent_; }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::weak_ptr<CallQueue> owner_;
  bool sent_ = false;
};

// A page string of one slice of a reply, made where JavaScriptCore reads the bytes: the only
// conversion the text goes through on the main thread.
JSCValue* script_string(JSCContext* context, ReplySlice slice);

// Runs fn; an exception that still escapes it is logged and answers the call with a fixed text,
// so that nothing a page sends can end the process from inside a GTK callback.
template <class ReplyPtr, class Fn>
void answer_guarded(const std::string& name, const ReplyPtr& reply, Fn&& fn) {
  std::string what;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  try {
    report_panic((name.empty() ? std::string("bridge call") : name) + (what.empty() ? "" : ": " + what));
    if (reply)
      reply->send(name.empty() ? Reply::failure(std::string(call_refused_text))
                               : Reply::failure("Command " + name + " failed unexpectedly"));
  } catch (...) {
  }
}

// The window registry is the main thread's alone: from any other thread, ask it and wait. Nothing
// on the main thread may wait for a thread that is waiting here.
template <class Fn>
auto on_main_and_wait(Fn fn) -> decltype(fn()) {
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  std::mutex m;
  std::condition_variable cv;
  std::optional<decltype(fn())> out;
  post_main([&] {
    auto v = fn();
    std::lock_guard lock(m);
    out.emplace(std::move(v));
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return out.has_value(); });
  return std::move(*out);
}

struct PendingEvent {
  std::string event;
  // Without the long texts below, whose members are null here.
  std::string payload_json;
  // Long text members of an object payload (terminal output), by key. They reach the page as
  // strings of their own, since parsing them out of JSON text costs the page more than their use.
  std::vector<std::pair<std::string, BytesPtr>> texts;
  std::optional<std::string> target;
  std::function<void()> delivered;
};

// The GL probe's thread and the shell meet here; owner is the main thread's, cleared at exit.
struct GlProbeState {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  Shell::Impl* owner = nullptr;
};

// downloads.cpp
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);

// drops.cpp: an app window's view's handlers, each given the window's WindowRec.
void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer user);
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user);
gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user);

struct Shell::Impl {
  Shell* self = nullptr;
  ShellConfig config;
  ShellCallbacks callbacks;
  Dispatcher* dispatcher = nullptr;
  AppState* state = nullptr;
  ShellOptions options;

  GPtr<GtkApplication> app;
  WebKitWebContext* app_context = nullptr;
  WebKitWebContext* remote_context = nullptr;
  bool activated = false;
  int exit_code = 0;
  std::string bridge_token;
  // Found when the shell is made, before the main loop runs: answering a path call needs no disk.
  const PathBases path_bases = PathBases::find();

  std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows;  // main thread only
  // The labels of `windows`, changed with it on the main thread, read from any thread.
  std::mutex open_labels_mutex;
  std::set<std::string, std::less<>> open_labels;

  std::mutex assets_mutex;
  std::set<std::string, std::less<>> allowed_assets;  // as the file system resolves them
  struct AssetToResolve {
    std::uint64_t seq;
    std::filesystem::path path;
  };
  std::vector<AssetToResolve> assets_to_resolve;  // allowed, not yet resolved; in the order allowed
  std::uint64_t assets_queued = 0;

  // The key-value store plugin; its file work runs on a thread of its own.
  std::unique_ptr<StoreService> store = std::make_unique<StoreService>();

  std::mutex events_mutex;
  std::vector<PendingEvent> pending_events;
  bool flush_scheduled = false;

  std::shared_ptr<GlProbeState> gl_probe;
  std::optional<GlRendering> gl_rendering;  // main thread only; set once the probe has answered

  // windows.cpp
  WindowRec* find_window(std::string_view label);
  WindowRec* create_app_window(const WindowOptions& window_options);
  WindowRec* create_remote_window(RemoteWindowRequest window_options);
  WindowRec* create_window(const WindowOptions& window_options, bool remote, const std::string& url);
  WebKitWebContext* remote_web_context();
  // The remote pages' data folders, named and made private at start on a worker (see on_startup),
  // so that the first remote window finds them ready and the GTK thread never waits on the disk.
  std::optional<WebDataFolders> remote_folders;
  void prepare_remote_folders();

  // application.cpp
  void run_setup();

  // schemes.cpp
  void register_schemes();
  bool asset_allowed(const std::string& path);

  // bridge.cpp
  void attach_bridge(WindowRec& rec, WebKitUserContentManager* ucm);
  // reach: what the call touches, for the dispatcher's lanes; none: anything.
  void handle_call(WindowRec& rec, std::string cmd, json args, std::shared_ptr<PendingReply> reply,
                   CallReachHintPtr reach = nullptr);
  // The window shows one of the app's own pages (not a remote page, not one navigated away).
  bool shows_app_page(const WindowRec& rec) const;

  // bridge_call_queue.cpp
  void receive_call(WindowRec& rec, std::string text, std::shared_ptr<PendingReply> reply);
  void run_ready_calls(WindowRec& rec);
  // Runs the call at once when no call before it that it keeps its order with is still waiting;
  // else queues it behind them.
  void run_or_queue(WindowRec& rec, std::shared_ptr<QueuedCall> item);
  void dispatch_queued(WindowRec& rec, QueuedCall& item);
  CallOrder call_order_of(std::string_view cmd) const;
  CallFootprint footprint_of(const std::optional<CallEnvelope>& envelope) const;

  // bridge_message_parts.cpp
  void receive_part(WindowRec& rec, std::string text, std::shared_ptr<PendingReply> reply);
  void receive_large(WindowRec& rec, std::shared_ptr<QueuedCall> item, std::vector<std::string> parts,
                     std::size_t head);
  // A new document, or none: the calls the one before it left half sent are given up.
  void forget_document_calls(WindowRec& rec);

  // events.cpp
  void queue_event(PendingEvent ev);
  void flush_events();

  // gl_hint.cpp
  void start_gl_probe();
  void on_gl_probed(GlRendering rendering);
  // Adds the answer to a new app page's document-start scripts, when it is known yet.
  void add_gl_hint(WebKitUserContentManager* ucm);
  // At exit: lets a probe under way finish, for a bounded time.
  void finish_gl_probe();

  // plugins.cpp
  void call_plugin(WindowRec& rec, const std::string& full_name, const json& args, std::shared_ptr<PendingReply> reply);
  gboolean on_script_dialog(WindowRec& rec, WebKitScriptDialog* dialog);

  // queries.cpp
  Reply call_query(WindowRec& rec, const PluginCall& call);
  // Defined, and called, only where the test hooks are built in.
  void open_test_windows();

  // Parses the large messages off the main thread. Last, so it is gone (its workers joined)
  // before anything its tasks could touch.
  std::unique_ptr<TaskPool> parse_pool = std::make_unique<TaskPool>(std::chrono::seconds(10), 4);
};

}  // namespace qd::shell
