// A window's calls in their order: a whole message taken in, each call held back behind the
// earlier ones it keeps its order with, and run once nothing ahead of it holds it.
#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/bridge_internal.hpp"
#include "shell/call_decode.hpp"
#include "shell/call_reach.hpp"
#include "shell/internal.hpp"

namespace qd::shell {

namespace {

// Messages up to this size are parsed where they arrive, in well under a millisecond per 100 KiB;
// larger ones on a worker, and until they are parsed nothing is known of what they touch, so every
// call behind them waits. The page sends whole only messages of at most one part's characters,
// each at most three bytes here: those are all parsed at once.
constexpr std::size_t kParseInlineBytes = 3 * kMessagePartChars + 1024;

}  // namespace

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
  return CallFootprint{call_order_of(envelope->cmd), call_reach(dispatcher, envelope->cmd, envelope->args), false};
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

}  // namespace qd::shell
