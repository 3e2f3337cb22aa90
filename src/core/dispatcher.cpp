#include "core/dispatcher.hpp"

#include <exception>
#include <memory>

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
  if (!result) return Reply::failure(std::move(result).error());
  if (result->error()) return Reply::failure(*result->error());
  return Reply::success(result->text());
}

Dispatcher::Dispatcher(TaskPool* pool) : pool_(pool) {}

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
  if (command->kind == CommandKind::Sync || !pool_) {
    reply(run_body(*command, args, ctx));
    return true;
  }
  pool_->post([command, args = std::move(args), ctx = std::move(ctx), reply = std::move(reply)]() mutable {
    reply(run_body(*command, args, ctx));
  });
  return true;
}

}  // namespace qd
