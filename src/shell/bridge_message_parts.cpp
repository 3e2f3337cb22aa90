// A large message the page sends in parts: its announcement, which gives it its place among the
// window's calls, its parts as they arrive, and the whole joined and parsed on a worker.
#include <algorithm>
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

constexpr std::size_t kMessageIdMax = 64;
constexpr std::size_t kCommandNameMax = 256;
constexpr std::size_t kAnnouncementMax = kSketchChars + kCommandNameMax + 64;
// Large messages announced and not yet whole, in one window. The page sends their parts one
// message at a time; the rest wait in the page.
constexpr std::size_t kPartedMessagesOpen = 1024;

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

std::optional<Announcement> read_announcement(std::string_view text, const Dispatcher* commands) {
  if (text.size() > kAnnouncementMax) return std::nullopt;
  auto message = parse_json_strict(text);
  if (!message || !message->is_object()) return std::nullopt;
  auto cmd = message->find("cmd");
  if (cmd == message->end() || !cmd->is_string()) return std::nullopt;
  Announcement out;
  out.cmd = cmd->get<std::string>();
  auto args = message->find("args");
  if (args != message->end()) out.reach = call_reach(commands, out.cmd, *args);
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
    std::optional<Announcement> announced = read_announcement(std::string_view(text).substr(head), dispatcher);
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
        (envelope->cmd != announced ||
         !reach_within(call_reach(dispatcher, envelope->cmd, envelope->args), announced_reach)))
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

}  // namespace qd::shell
