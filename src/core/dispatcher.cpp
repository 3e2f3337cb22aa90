#include "core/dispatcher.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <vector>

#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/task_pool.hpp"
#include "core/window_guard.hpp"

namespace qd {

Args::Args(std::string command, json args, CallContext ctx)
    : call_(std::make_shared<const Call>(Call{std::move(command), std::move(args), std::move(ctx)})) {}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

std::string Args::invalid(std::string_view key, std::string_view message) const {
  return invalid_args_text(key, command(), message);
}

Result<const json*> Args::required(std::string_view key) const {
  const json& args = call_->args;
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) return &*it;
  }
  return fail(invalid(key, "command " + std::string(command()) + " missing required key " + std::string(key)));
}

const json* Args::optional(std::string_view key) const {
  const json& args = call_->args;
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::string> Args::text(std::string_view key) const {
  TRY(const json* v, required(key));
  auto r = decode_text(*v);
  if (!r) return fail(invalid(key, r.error()));
  return r;
}

Result<std::optional<std::string>> Args::opt_text(std::string_view key) const {
  const json* v = optional(key);
  if (!v) return std::optional<std::string>{};
  auto r = decode_text(*v);
  if (!r) return fail(invalid(key, r.error()));
  return std::optional<std::string>(std::move(*r));
}

Result<bool> Args::boolean(std::string_view key) const {
  TRY(const json* v, required(key));
  auto r = decode_bool(*v);
  if (!r) return fail(invalid(key, r.error()));
  return r;
}

Result<std::optional<bool>> Args::opt_boolean(std::string_view key) const {
  const json* v = optional(key);
  if (!v) return std::optional<bool>{};
  auto r = decode_bool(*v);
  if (!r) return fail(invalid(key, r.error()));
  return std::optional<bool>(*r);
}

Result<std::uint16_t> Args::u16(std::string_view key) const {
  TRY(const json* v, required(key));
  auto r = decode_u16(*v);
  if (!r) return fail(invalid(key, r.error()));
  return r;
}

Result<std::uint64_t> Args::uint(std::string_view key) const {
  TRY(const json* v, required(key));
  auto r = decode_uint(*v);
  if (!r) return fail(invalid(key, r.error()));
  return r;
}

Result<std::optional<std::uint64_t>> Args::opt_uint(std::string_view key) const {
  const json* v = optional(key);
  if (!v) return std::optional<std::uint64_t>{};
  auto r = decode_uint(*v);
  if (!r) return fail(invalid(key, r.error()));
  return std::optional<std::uint64_t>(*r);
}

Result<double> Args::number(std::string_view key) const {
  TRY(const json* v, required(key));
  auto r = decode_number(*v);
  if (!r) return fail(invalid(key, r.error()));
  return r;
}

Result<json> Args::any(std::string_view key) const {
  TRY(const json* v, required(key));
  return *v;
}

Result<std::string> Args::window() const {
  const auto& label = call_->ctx.window_label;
  if (!label) return fail("current webview is not a WebviewWindow");
  return *label;
}

Reply Reply::success(std::string json_text) { return Reply{true, std::move(json_text), {}}; }

Reply Reply::failure(std::string message) {
  Reply r;
  r.ok = false;
  r.json_text = json(message).dump(-1, ' ', false, json::error_handler_t::replace);
  r.message = std::move(message);
  return r;
}

namespace {

Reply to_reply(Result<CommandValue> result) {
  if (!result) return Reply::failure(std::move(result).error());
  if (result->error()) return Reply::failure(*result->error());
  Reply r = Reply::success(std::move(*result).take_text());
  r.utf8_checked = true;
  return r;
}

// Runs the body where it was sent. A body that throws before it answers gets the command's one
// failure text; the exception goes no further than this.
void run(const Command& command, const Args& args, const Responder& answer) {
  try {
    command.body(args, answer);
    return;
  } catch (const std::exception& e) {
    report_panic(command.name + ": " + e.what());
  } catch (...) {
    report_panic(command.name);
  }
  answer(fail(command.failure.empty() ? "Command " + command.name + " failed unexpectedly" : command.failure));
}

}  // namespace

struct Responder::State {
  std::mutex mutex;
  bool answered = false;
  std::function<void(Result<CommandValue>)> answer;
};

Responder::Responder(std::function<void(Result<CommandValue>)> answer) : state_(std::make_shared<State>()) {
  state_->answer = std::move(answer);
}

void Responder::operator()(Result<CommandValue> result) const {
  if (!state_) return;
  std::function<void(Result<CommandValue>)> answer;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return;
    state_->answered = true;
    answer = std::move(state_->answer);
  }
  answer(std::move(result));
}

// Runs a lane's calls on the pool. Exclusive calls (changes) run one at a time in the order they
// were queued; a shared call (a read) starts once every exclusive call queued before it has
// finished, beside any other reads, and holds up no change queued after it. Only calls that may
// start are on the pool, so a lane never holds a worker while it waits.
//
// A call that may start never waits behind the pool's cap either: when no worker is free it runs
// on a thread past the cap. A lane has at most one change running, and at the cap its reads take
// turns on one such thread, so a lane adds at most two threads to the pool's cap.
class Dispatcher::Lane : public std::enable_shared_from_this<Dispatcher::Lane> {
 public:
  explicit Lane(TaskPool* pool) : pool_(pool) {}

  void post(std::function<void()> job, LaneAccess access, CallReachHintPtr reach) {
    std::function<void()> now;
    {
      std::lock_guard lock(mutex_);
      if (access == LaneAccess::Exclusive) {
        ++changes_queued_;
        pending_changes_.push_back(std::move(reach));
        if (change_running_) {
          changes_.push_back(std::move(job));
          return;
        }
        change_running_ = true;
      } else if (changes_done_ < changes_queued_ && !passes_pending_changes(reach)) {
        reads_.push_back({std::move(job), changes_queued_});
        return;
      }
      now = std::move(job);
    }
    start(std::move(now), access);
  }

 private:
  struct Read {
    std::function<void()> run;
    std::uint64_t after_changes;  // the changes queued before it
  };

  // Under mutex_: whether a read may start before every change queued and not yet done.
  bool passes_pending_changes(const CallReachHintPtr& read) const {
    if (!read) return false;
    return std::all_of(pending_changes_.begin(), pending_changes_.end(),
                       [&](const CallReachHintPtr& change) { return change && !change->overlaps(*read); });
  }

  void start(std::function<void()> run, LaneAccess access) {
    std::function<void()> task = [self = shared_from_this(), run = std::move(run), access]() mutable {
      // Whatever happens in the call, the lane goes on with the calls queued behind it.
      struct Done {
        Lane& lane;
        LaneAccess access;
        ~Done() {
          if (access == LaneAccess::Exclusive) lane.change_finished();
        }
      } done{*self, access};
      run();
      run = nullptr;  // what the call holds goes before the next one starts
    };
    if (pool_->try_post(task)) return;
    if (access == LaneAccess::Exclusive) {
      pool_->post_beyond_cap(std::move(task));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      reads_past_cap_.push_back(std::move(task));
      if (reads_past_cap_running_) return;
      reads_past_cap_running_ = true;
    }
    pool_->post_beyond_cap([self = shared_from_this()] { self->run_reads_past_cap(); });
  }

  // The reads that found no worker free, one after another in the order they could start.
  void run_reads_past_cap() {
    for (;;) {
      std::function<void()> read;
      {
        std::lock_guard lock(mutex_);
        if (reads_past_cap_.empty()) {
          reads_past_cap_running_ = false;
          return;
        }
        read = std::move(reads_past_cap_.front());
        reads_past_cap_.pop_front();
      }
      run_guarded(read);
      read = nullptr;  // what the read holds goes before the next one starts
    }
  }

  void change_finished() {
    std::vector<std::function<void()>> reads;
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      ++changes_done_;
      pending_changes_.pop_front();  // changes finish in the order they were queued
      while (!reads_.empty() && reads_.front().after_changes <= changes_done_) {
        reads.push_back(std::move(reads_.front().run));
        reads_.pop_front();
      }
      if (changes_.empty()) {
        change_running_ = false;
      } else {
        next = std::move(changes_.front());
        changes_.pop_front();
      }
    }
    for (auto& read : reads) start(std::move(read), LaneAccess::Shared);
    if (next) start(std::move(next), LaneAccess::Exclusive);
  }

  TaskPool* pool_;
  std::mutex mutex_;
  std::deque<std::function<void()>> changes_;  // waiting for the change that runs
  std::deque<Read> reads_;                     // waiting for changes queued before them
  std::deque<std::function<void()>> reads_past_cap_;  // may start, found no worker free
  bool reads_past_cap_running_ = false;
  // What each change queued and not yet done touches, in order; null where its caller did not say.
  std::deque<CallReachHintPtr> pending_changes_;
  std::uint64_t changes_queued_ = 0;
  std::uint64_t changes_done_ = 0;
  bool change_running_ = false;
};

Dispatcher::Dispatcher(TaskPool* pool) : pool_(pool) {}

Dispatcher::Lane& Dispatcher::lane(const std::string& name) const {
  std::lock_guard lock(lanes_->mutex);
  auto it = lanes_->by_name.find(name);
  if (it == lanes_->by_name.end()) it = lanes_->by_name.emplace(name, std::make_shared<Lane>(pool_)).first;
  return *it->second;
}

namespace {

// A command table that cannot be built as written is a fault of the build, not of the user's
// machine: a name the matcher never looks up, or a second body under a name whose first one
// would go on answering, would ship a command that silently is not the one written. The process
// ends at start-up, before any window opens, so that no such build passes its first run.
[[noreturn]] void refuse_registration(const std::string& why) {
  const std::string line = "command table: " + why;
  log_line(line);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void Dispatcher::add(Command command) {
  const auto len = command.name.size();
  if (len < kMinName || len > kMaxName)
    refuse_registration("the name \"" + command.name + "\" is " + std::to_string(len) + " bytes long, not " +
                        std::to_string(kMinName) + " to " + std::to_string(kMaxName));
  if (find(command.name)) refuse_registration("\"" + command.name + "\" is registered twice");
  if (command.callers == Callers::MainWindow) {
    // The guard comes before any argument is read, and a refused call does nothing else.
    command.body = [inner = std::move(command.body)](const Args& a, Responder answer) {
      if (auto allowed = require_main_window(a.context()); !allowed) return answer(fail(allowed.error()));
      inner(a, std::move(answer));
    };
  }
  by_length_[len].push_back(commands_.size());
  commands_.push_back(std::move(command));
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const Command& c : commands_) out.push_back(c.name);
  std::sort(out.begin(), out.end());
  return out;
}

const Command* Dispatcher::find(std::string_view name) const {
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  for (std::size_t i : by_length_[name.size()])
    if (commands_[i].name == name) return &commands_[i];
  return nullptr;
}

bool Dispatcher::invoke(std::string_view name, json args, CallContext ctx, ReplyFn reply,
                        CallReachHintPtr reach) const {
  const Command* command = find(name);
  if (!command) return false;
  Args call(command->name, std::move(args), std::move(ctx));
  // The reply function is held only by the responder: once every copy of it is gone unanswered,
  // the reply function's owner learns the call was dropped.
  Responder answer([reply = std::move(reply)](Result<CommandValue> r) { reply(to_reply(std::move(r))); });
  auto job = [command, call = std::move(call), answer = std::move(answer)] { run(*command, call, answer); };
  const Executor& where = command->runs_on;
  if (where.kind() == Executor::Kind::MainThread || !pool_) {
    job();
    return true;
  }
  if (where.kind() == Executor::Kind::Lane) {
    lane(where.lane_name()).post(std::move(job), where.access(), std::move(reach));
    return true;
  }
  pool_->post(std::move(job));
  return true;
}

}  // namespace qd
