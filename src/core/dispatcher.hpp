#pragma once
// The command dispatcher: finds a command by its exact name, decodes its arguments in their
// declared order, runs the body on the calling (main) thread or as a task, and answers once.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/host.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"

namespace qd {

struct AppState;
class TaskPool;

// Who made the call, captured on the main thread when the call arrives.
struct CallContext {
  AppHost* app = nullptr;
  AppState* state = nullptr;
  // Absent when the calling web view is not hosted in a window of its own.
  std::optional<std::string> window_label;
  std::string page_url;
  // The call carried raw bytes instead of a JSON object.
  bool bytes_payload = false;
};

// Decodes one command's arguments; every failure is the invalid-args text for its key.
class Args {
 public:
  Args(std::string_view command, const json& args, const CallContext& ctx);

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  Result<std::uint16_t> u16(std::string_view key) const;
  Result<std::uint64_t> uint(std::string_view key) const;
  Result<std::optional<std::uint64_t>> opt_uint(std::string_view key) const;
  Result<json> any(std::string_view key) const;

  template <class T, class Decode>
  Result<T> record(std::string_view key, Decode&& decode) const {
    TRY(const json* v, present(key));
    Result<T> r = decode(*v);
    if (!r) return fail(invalid(key, r.error()));
    return r;
  }

  // Values the shell injects; never read from the arguments object.
  AppHost& app() const { return *ctx_.app; }
  AppState& state() const { return *ctx_.state; }
  Result<std::string> window() const;
  const CallContext& context() const { return ctx_; }
  std::string_view command() const { return command_; }

 private:
  Result<const json*> present(std::string_view key) const;
  Result<const json*> optional_value(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view message) const;

  std::string_view command_;
  const json& args_;
  const CallContext& ctx_;
};

// Sync: runs on the calling (GTK) thread and answers before it returns. Use it only for bodies that
// touch memory alone.
// Async: runs as a task; a body that fails instead of returning answers the command's task-failure
// text.
// Blocking: answers as a sync command does, but its body waits on disk, child processes or the
// vault, so it runs off the GTK thread. Calls of one lane run one at a time in call order, as
// sync calls would; the page still gets one promise.
// A blocking call that only reads may share its lane: reads run side by side, each after every
// change queued on the lane before it, and hold up no change queued after them.
// Deferred: decoded and started on the calling thread; the body hands its responder on to whoever
// finishes the work (a terminal's writer) and returns at once.
enum class CommandKind { Sync, Async, Blocking, Deferred };

// How a blocking call uses its lane: alone (changes), or beside the other reads.
enum class LaneAccess { Exclusive, Shared };

// A command's result as JSON text. Bodies return either json (keys sorted) or ordered_json (keys
// in the documented order); the text is written once, where the body returns.
class CommandValue {
 public:
  CommandValue(const json& v) { write(v); }          // NOLINT: implicit by design
  CommandValue(const ordered_json& v) { write(v); }  // NOLINT
  CommandValue(std::nullptr_t) : text_("null") {}    // NOLINT
  const std::string& text() const { return text_; }
  // Hands the text on without a copy: a file's content can be tens of MiB.
  std::string take_text() && { return std::move(text_); }
  // The JSON writer's description when the value could not be written (invalid UTF-8).
  const std::optional<std::string>& error() const { return error_; }

 private:
  template <class J>
  void write(const J& v) {
    try {
      // A file's content comes as one string of tens of MiB: written into a buffer sized once,
      // it needs no growing copies, and its spare room takes the bridge's envelope in place.
      if (v.is_string()) text_.reserve(v.template get_ref<const std::string&>().size() / 8 * 9 + 64);
      nlohmann::detail::serializer<J> out(nlohmann::detail::output_adapter<char, std::string>(text_), ' ');
      out.dump(v, false, false, 0);
    } catch (const nlohmann::json::exception& e) {
      text_.clear();
      error_ = e.what();
    }
  }
  std::string text_;
  std::optional<std::string> error_;
};

using CommandBody = std::function<Result<CommandValue>(const Args&)>;

// Answers a deferred call. Callable from any thread; the first answer counts, later ones are
// ignored, and one that is never given answers the call "The call was dropped".
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(Result<CommandValue>)> answer);
  void operator()(Result<CommandValue> result) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using DeferredBody = std::function<void(const Args&, Responder)>;

struct Command {
  std::string name;
  CommandKind kind = CommandKind::Sync;
  CommandBody body;
  // What an async command answers when its body fails instead of returning.
  std::string task_failure;
  // Blocking commands: calls that share a lane run one at a time, in call order.
  std::string lane = "io";
  LaneAccess access = LaneAccess::Exclusive;
  // Deferred commands use this body instead of body.
  DeferredBody deferred{};

  static Command blocking(std::string name, CommandBody body, std::string lane = "io",
                          LaneAccess access = LaneAccess::Exclusive);
  static Command deferred_command(std::string name, DeferredBody body);
};

// The answer to one call: the JSON text of the result, or the failure message.
struct Reply {
  bool ok = false;
  std::string json_text;  // ok: the value as JSON; not ok: the message as a JSON string
  std::string message;    // not ok: the plain message
  static Reply success(std::string json_text);
  static Reply failure(std::string message);
};

using ReplyFn = std::function<void(Reply)>;

class Dispatcher {
 public:
  explicit Dispatcher(TaskPool* pool);

  void add(Command command);
  bool knows(std::string_view name) const { return find(name) != nullptr; }
  std::size_t size() const { return commands_.size(); }

  // Returns false when the name is no command (the call is left unanswered). Otherwise the call
  // is answered through reply exactly once: synchronously for sync commands, from a task for
  // async ones.
  bool invoke(std::string_view name, json args, CallContext ctx, ReplyFn reply) const;

 private:
  const Command* find(std::string_view name) const;

  class Lane;
  Lane& lane(const std::string& name) const;

  static constexpr std::size_t kMinName = 8;
  static constexpr std::size_t kMaxName = 35;
  std::vector<Command> commands_;
  // Indices into commands_ grouped by name length, so an unknown name costs a few comparisons.
  std::array<std::vector<std::size_t>, kMaxName + 1> by_length_;
  TaskPool* pool_;
  struct Lanes {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Lane>, std::less<>> by_name;
  };
  std::unique_ptr<Lanes> lanes_ = std::make_unique<Lanes>();
};

// Runs a command body and turns its result, a failure or an escaping exception into a Reply.
Reply run_body(const Command& command, const json& args, const CallContext& ctx);

}  // namespace qd
