#pragma once
// The command dispatcher: finds a command by its exact name, hands the call's arguments to its
// body where the command's executor runs it (the pool, a lane on the pool, or the GTK thread),
// and answers once.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/command_reach.hpp"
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
};

// One call's arguments and caller, owned by the call: a copy is cheap and shares them, so a body
// that hands its work on may keep its Args as long as it likes. Every decoding failure is the
// invalid-args text for its key.
class Args {
 public:
  Args(std::string command, json args, CallContext ctx);

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  Result<std::uint16_t> u16(std::string_view key) const;
  Result<std::uint64_t> uint(std::string_view key) const;
  Result<std::optional<std::uint64_t>> opt_uint(std::string_view key) const;
  Result<double> number(std::string_view key) const;
  Result<json> any(std::string_view key) const;
  // A key that may be missing or null: nullptr then. Arguments that are not an object have no keys.
  const json* optional(std::string_view key) const;
  Result<const json*> required(std::string_view key) const;

  template <class T, class Decode>
  Result<T> record(std::string_view key, Decode&& decode) const {
    TRY(const json* v, required(key));
    Result<T> r = decode(*v);
    if (!r) return fail(invalid(key, r.error()));
    return r;
  }

  // Values the shell injects; never read from the arguments object.
  AppHost& app() const { return *call_->ctx.app; }
  AppState& state() const { return *call_->ctx.state; }
  Result<std::string> window() const;
  const CallContext& context() const { return call_->ctx; }
  std::string_view command() const { return call_->command; }

  // "invalid args `{key}` for command `{command}`: {message}"
  std::string invalid(std::string_view key, std::string_view message) const;

 private:
  struct Call {
    std::string command;
    json args;
    CallContext ctx;
  };
  std::shared_ptr<const Call> call_;
};

// The invalid-args text every decoder words its failures with.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message);

// How a lane call uses its lane: alone (changes), or beside the other reads.
enum class LaneAccess { Exclusive, Shared };

// What a call reads or changes, as its caller knows it (the shell knows which file or terminal a
// page's call names). A read on a lane that touches nothing the changes queued before it touch
// need not wait for them: a probe of one file is not held up while a 16 MB write of another is
// on the disk.
class CallReachHint {
 public:
  virtual ~CallReachHint() = default;
  virtual bool overlaps(const CallReachHint& other) const = 0;
};
using CallReachHintPtr = std::shared_ptr<const CallReachHint>;

// Where a command's body runs.
// pool: a task of its own (the default); calls run side by side.
// lane(name): on the pool, one at a time in call order with the other calls of that lane, so a
//   call sees every change sent before it. A call that only reads may share the lane: reads run
//   side by side, each after every change queued on the lane before it, and hold up no change
//   queued after them; a read whose caller says what it touches starts before the changes queued
//   ahead of it when each of them says what it touches and none touches the same. A lane's next
//   call starts even while the pool's own calls hold every worker up to the cap.
// main_thread: on the GTK thread before invoke returns, in call order with every other call
//   there. Only for bodies that answer from memory alone and never wait; say why where one is
//   declared.
class Executor {
 public:
  enum class Kind { Pool, Lane, MainThread };
  static Executor pool() { return Executor(Kind::Pool, {}, LaneAccess::Exclusive); }
  static Executor lane(std::string name, LaneAccess access = LaneAccess::Exclusive) {
    return Executor(Kind::Lane, std::move(name), access);
  }
  static Executor main_thread() { return Executor(Kind::MainThread, {}, LaneAccess::Exclusive); }

  Kind kind() const { return kind_; }
  const std::string& lane_name() const { return lane_; }
  LaneAccess access() const { return access_; }

 private:
  Executor(Kind kind, std::string lane, LaneAccess access) : kind_(kind), lane_(std::move(lane)), access_(access) {}
  Kind kind_;
  std::string lane_;
  LaneAccess access_;
};

// A command's result as JSON text. Bodies return either json (keys sorted) or ordered_json (keys
// in the documented order); the text is written once, where the body returns.
class CommandValue {
 public:
  CommandValue(const json& v) { write(v); }          // NOLINT: implicit by design
  CommandValue(const ordered_json& v) { write(v); }  // NOLINT
  CommandValue(std::nullptr_t) : text_("null") {}    // NOLINT
  // A result its body has put together from texts this writer made (so valid UTF-8 JSON): a large
  // listing is joined from the forms it keeps rather than written again on every call.
  static CommandValue written(std::string json_text) {
    CommandValue v(nullptr);
    v.text_ = std::move(json_text);
    return v;
  }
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

// Answers one call. Callable from any thread and copyable; the first answer counts, later ones
// are ignored, and one that is never given answers the call "The call was dropped".
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(Result<CommandValue>)> answer);
  void operator()(Result<CommandValue> result) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Every body has this shape: it answers through its responder, before it returns or later from
// whoever finishes the work (a terminal's writer). A body written as `Result<T>(const Args&)`
// is wrapped to answer with what it returns.
using CommandBody = std::function<void(const Args&, Responder)>;

template <class F>
CommandBody answering_with(F body) {
  if constexpr (std::is_invocable_v<F&, const Args&, Responder>) {
    return body;
  } else {
    return [body = std::move(body)](const Args& a, Responder answer) {
      Result<CommandValue> r = body(a);
      answer(std::move(r));
    };
  }
}

// Which windows may call a command. The dispatcher puts the window guard (core/window_guard.hpp)
// in front of the body of a command for `main` only; one for every app page makes whatever
// check of the caller it needs in its body.
enum class Callers { AppPages, MainWindow };

struct Command {
  template <class F>
  Command(std::string name, F body) : name(std::move(name)), body(answering_with(std::move(body))) {}

  // Where the body runs; see Executor.
  Command on(Executor where) && {
    runs_on = std::move(where);
    return std::move(*this);
  }
  // The command's fixed text for a body that throws instead of answering.
  Command failing_with(std::string text) && {
    failure = std::move(text);
    return std::move(*this);
  }

  // What its calls touch, read from their arguments by the keys named (see CommandReach); a
  // command that does not say is taken to touch everything, and its calls wait for every call
  // sent before them.
  Command touching(std::vector<Touch> things) && {
    reach = CommandReach{{}, std::move(things)};
    return std::move(*this);
  }
  Command touching(ReachRecord record, std::vector<Touch> things) && {
    reach = CommandReach{std::move(record), std::move(things)};
    return std::move(*this);
  }
  Command callable_from(Callers who) && {
    callers = who;
    return std::move(*this);
  }

  std::string name;
  CommandBody body;
  Executor runs_on = Executor::pool();
  std::optional<CommandReach> reach;
  Callers callers = Callers::AppPages;
  // What a call answers when its body throws before answering; empty for
  // "Command {name} failed unexpectedly".
  std::string failure;
};

// The answer to one call: the JSON text of the result, or the failure message.
struct Reply {
  bool ok = false;
  std::string json_text;  // ok: the value as JSON; not ok: the message as a JSON string
  std::string message;    // not ok: the plain message
  // The text came from the JSON writer, which refuses bytes that are not UTF-8: nothing on its way
  // to the page needs to check it again.
  bool utf8_checked = false;
  static Reply success(std::string json_text);
  static Reply failure(std::string message);
};

using ReplyFn = std::function<void(Reply)>;

class Dispatcher {
 public:
  explicit Dispatcher(TaskPool* pool);

  // A name outside 8 to 35 bytes, or one already registered, is a fault of the build: it is
  // logged and the process ends there, at start-up, before any window opens.
  void add(Command command);
  bool knows(std::string_view name) const { return find(name) != nullptr; }
  // Every registered name, sorted.
  std::vector<std::string> names() const;
  // The named command as it was registered; nothing for a name that is no command.
  const Command* command(std::string_view name) const { return find(name); }
  // Where the named command runs: callers that may reorder calls keep those that run in one order
  // (one lane, the GTK thread) in the order they came. Nothing for a name that is no command.
  std::optional<Executor> executor_of(std::string_view name) const {
    const Command* command = find(name);
    return command ? std::optional<Executor>(command->runs_on) : std::nullopt;
  }

  // Returns false when the name is no command (the call is left unanswered). Otherwise the call
  // is answered through reply at most once (a dropped responder answers it "The call was
  // dropped"), from wherever the command's executor runs its body. Without a pool every body runs
  // on the calling thread.
  // reach: what the call touches, when the caller knows (see CallReachHint); none: anything.
  bool invoke(std::string_view name, json args, CallContext ctx, ReplyFn reply, CallReachHintPtr reach = nullptr) const;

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

}  // namespace qd
