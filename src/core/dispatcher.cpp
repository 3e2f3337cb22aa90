#include "core/dispatcher.hpp"

#include <deque>
#include <exception>
#include <memory>
#include <vector>

#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/task_pool.hpp"

namespace qd {

Args::Args(std::string_view command, const json& args, const CallContext& ctx)
    : command_(command), args_(args), ctx_(ctx) {}

std::string Args::invalid(std::string_view key, std::string_view message) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(message);
}

Result<const json*> Args::present(std::string_view key) const {
  if (ctx_.bytes_payload)
    return fail(invalid(key, "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload"));
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) return &*it;
  }
  return fail(invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
}

Result<const json*> Args::optional_value(std::string_view key) const {
  if (ctx_.bytes_payload) return present(key);
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::string> Args::text(std::string_view key) const {
  TRY(const json* v, present(key));
  auto r = decode_text(*v);
  if (!r) return fail(invalid(key, r.error()));
  return r;
}

Result<std::optional<std::string>> Args::opt_text(std::string_view key) const {
  TRY(const json* v, optional_value(key));
  if (!v) return std::optional<std::string>{};
  auto r = decode_text(*v);
  if (!r) return fail(invalid(key, r.error()));
  return std::optional<std::string>(std::move(*r));
}

Result<bool> Args::boolean(std::string_view key) const {
  TRY(const json* v, present(key));
  auto r = decode_bool(*v);
  if (!r) return fail(invalid(key, r.error()));
  return r;
}

Result<std::optional<bool>> Args::opt_boolean(std::string_view key) const {
  TRY(const json* v, optional_value(key));
  if (!v) return std::optional<bool>{};
  auto r = decode_bool(*v);
  if (!r) return fail(invalid(key, r.error()));
  return std::optional<bool>(*r);
}

Result<std::uint16_t> Args::u16(std::string_view key) const {
  TRY(const json* v, present(key));
  auto r = decode_u16(*v);
  if (!r) return fail(invalid(key, r.error()));
  return r;
}

Result<std::uint64_t> Args::uint(std::string_view key) const {
  TRY(const json* v, present(key));
  auto r = decode_uint(*v);
  if (!r) return fail(invalid(key, r.error()));
  return r;
}

Result<std::optional<std::uint64_t>> Args::opt_uint(std::string_view key) const {
  TRY(const json* v, optional_value(key));
  if (!v) return std::optional<std::uint64_t>{};
  auto r = decode_uint(*v);
  if (!r) return fail(invalid(key, r.error()));
  return std::optional<std::uint64_t>(*r);
}

Result<json> Args::any(std::string_view key) const {
  TRY(const json* v, present(key));
  return *v;
}

Result<std::string> Args::window() const {
  if (!ctx_.window_label) return fail("current webview is not a WebviewWindow");
  return *ctx_.window_label;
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
  return Reply::success(std::move(*result).take_text());
}

}  // namespace

Reply run_body(const Command& command, const json& args, const CallContext& ctx) {
  Args a(command.name, args, ctx);
  Result<CommandValue> result = [&]() -> Result<CommandValue> {
    try {
      return command.body(a);
    } catch (const std::exception& e) {
      report_panic(command.name + ": " + e.what());
    } catch (...) {
      report_panic(command.name);
    }
    if (command.kind == CommandKind::Async && !command.task_failure.empty()) return fail(command.task_failure);
    return fail("Command " + command.name + " failed unexpectedly");
  }();
  return to_reply(std::move(result));
}

namespace {

// A deferred body starts on the calling thread and hands its responder on. An exception before
// it does so answers the call the way a failed sync body does.
void run_deferred(const Command& command, const json& args, const CallContext& ctx, const ReplyFn& reply) {
  Responder responder([reply](Result<CommandValue> r) { reply(to_reply(std::move(r))); });
  Args a(command.name, args, ctx);
  try {
    command.deferred(a, responder);
    return;
  } catch (const std::exception& e) {
    report_panic(command.name + ": " + e.what());
  } catch (...) {
    report_panic(command.name);
  }
  responder(fail("Command " + command.name + " failed unexpectedly"));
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

bool Responder::answered() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

Command Command::blocking(std::string name, CommandBody body, std::string lane, LaneAccess access) {
  Command c{std::move(name), CommandKind::Blocking, std::move(body), {}};
  c.lane = std::move(lane);
  c.access = access;
  return c;
}

Command Command::deferred_command(std::string name, DeferredBody body) {
  Command c{std::move(name), CommandKind::Deferred, {}, {}};
  c.deferred = std::move(body);
  return c;
}


// Runs a lane's calls on the pool. Exclusive calls (changes) run one at a time in the order they
// were queued; a shared call (a read) starts once every exclusive call queued before it has
// finished, beside any other reads, and holds up no change queued after it. Only calls that may
// start are on the pool, so a lane never holds a worker while it waits.
class Dispatcher::Lane : public std::enable_shared_from_this<Dispatcher::Lane> {
 public:
  explicit Lane(TaskPool* pool) : pool_(pool) {}

  void post(std::function<void()> job, LaneAccess access) {
    std::function<void()> now;
    {
      std::lock_guard lock(mutex_);
      if (access == LaneAccess::Exclusive) {
        ++changes_queued_;
        if (change_running_) {
          changes_.push_back(std::move(job));
          return;
        }
        change_running_ = true;
      } else if (changes_done_ < changes_queued_) {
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

  void start(std::function<void()> run, LaneAccess access) {
    pool_->post([self = shared_from_this(), run = std::move(run), access]() mutable {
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
    });
  }

  void change_finished() {
    std::vector<std::function<void()>> reads;
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      ++changes_done_;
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

void Dispatcher::add(Command command) {
  const auto len = command.name.size();
  if (len < kMinName || len > kMaxName) {
    log_line("command name of unsupported length: " + command.name);
    return;
  }
  if (find(command.name)) return;  // registered once; a second registration is ignored
  by_length_[len].push_back(commands_.size());
  commands_.push_back(std::move(command));
}

const Command* Dispatcher::find(std::string_view name) const {
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  for (std::size_t i : by_length_[name.size()])
    if (commands_[i].name == name) return &commands_[i];
  return nullptr;
}

bool Dispatcher::invoke(std::string_view name, json args, CallContext ctx, ReplyFn reply) const {
  const Command* command = find(name);
  if (!command) return false;
  if (command->kind == CommandKind::Deferred) {
    run_deferred(*command, args, ctx, reply);
    return true;
  }
  if (command->kind == CommandKind::Sync || !pool_) {
    reply(run_body(*command, args, ctx));
    return true;
  }
  if (command->kind == CommandKind::Blocking) {
    lane(command->lane).post(
        [command, args = std::move(args), ctx = std::move(ctx), reply = std::move(reply)] {
          reply(run_body(*command, args, ctx));
        },
        command->access);
    return true;
  }
  pool_->post([command, args = std::move(args), ctx = std::move(ctx), reply = std::move(reply)]() mutable {
    reply(run_body(*command, args, ctx));
  });
  return true;
}

}  // namespace qd
