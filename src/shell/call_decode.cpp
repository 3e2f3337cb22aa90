/*
 * Turns the text a page posts, and the arguments of a plugin call, into typed values. A message is
 * first split into a command name and raw arguments, and only when its token matches; a plugin
 * name is then cut into module and command, which choose the decoder that reads the arguments into
 * one alternative of PluginArgs. Bad input comes back as an empty optional or a failed Result,
 * whose text names the argument at fault. Nothing is kept between calls. The last functions go the
 * other way and write a JSON value as reply text.
 */
#include "shell/call_decode.hpp"

#include <algorithm>

namespace qd::shell {

std::optional<CallEnvelope> parse_call_envelope(std::string_view text, std::string_view token) {
  auto message = parse_json_strict(text);
  if (!message || !message->is_object()) return std::nullopt;
  auto t = message->find("t");
  auto cmd = message->find("cmd");
  // The type is tested before get_ref, which throws on a value that is not a string.
  if (t == message->end() || !t->is_string() || t->get_ref<const std::string&>() != token) return std::nullopt;
  if (cmd == message->end() || !cmd->is_string()) return std::nullopt;
  CallEnvelope out;
  out.cmd = cmd->get<std::string>();
  auto args = message->find("args");
  // Only a missing "args" becomes an empty object: a null, a list or a plain value goes on as it
  // came, so later readers can't count on an object here. The value is moved out because message
  // ends with this function.
  out.args = args == message->end() ? json::object() : std::move(*args);
  return out;
}

namespace {

// A key that may be missing: null then.
json any_or_null(const Args& in, std::string_view key) {
  const json* v = in.optional(key);
  return v ? *v : json(nullptr);
}

std::string expected(const json& v, std::string_view what) {
  return "invalid type: " + describe_json_value(v) + ", expected " + std::string(what);
}

// Pixel positions arrive as any JSON number; GDK wants an int, and a cast of 1e308 is undefined.
int pixel(double v) {
  // 1 << 30 is 1073741824, well inside int, so 1e308 ends there and -1e308 at its negative. The
  // cast then drops any fraction toward zero: -3.7 gives -3.
  constexpr double limit = 1 << 30;
  return static_cast<int>(std::clamp(v, -limit, limit));
}

Result<PluginArgs> decode_event(std::string_view command, const Args& in) {
  if (command == "listen" || command == "unlisten") {
    TRY(auto event, in.text("event"));
    return EventSubscription{std::move(event)};
  }
  if (command == "emit" || command == "emit_to") {
    EventEmit out;
    TRY(out.event, in.text("event"));
    if (command == "emit_to") {
      // A window label, or the page API's target record that carries one.
      TRY(const json* target, in.required("target"));
      if (target->is_string()) {
        out.target = target->get<std::string>();
      } else {
        RecordReader record(*target, "EventTarget");
        auto label = record.text("label");
        // A record with a bad label reports the label's own error; a target of another type, such
        // as 5, is told that a window label was expected. Both are worded as faults of "target",
        // the key the caller passed.
        if (!label) return fail(in.invalid("target", target->is_object() ? label.error() : expected(*target, "a window label")));
        out.target = std::move(*label);
      }
    }
    out.payload = any_or_null(in, "payload");
    return out;
  }
  return NoArguments{};
}

Result<PluginArgs> decode_dialog(std::string_view command, const Args& in) {
  if (command == "open" || command == "save") {
    FileDialog out;
    const json* options = in.optional("options");
    if (!options) return out;
    RecordReader record(*options, "DialogOptions");
    // Three outcomes for each field: a wrong type fails the call under the name "options", an
    // absent field leaves the default in FileDialog, and a given one replaces it.
    auto read = [&]<class T>(Result<std::optional<T>> r, T& into) -> Result<void> {
      if (!r) return fail(in.invalid("options", r.error()));
      if (*r) into = std::move(**r);
      return {};
    };
    // Options that are no record fail here as a whole, before a single field is read.
    if (auto ok = record.check_object(); !ok) return fail(in.invalid("options", ok.error()));
    TRY_VOID(read(record.opt_boolean("multiple"), out.multiple));
    TRY_VOID(read(record.opt_boolean("directory"), out.directory));
    TRY_VOID(read(record.opt_text("title"), out.title));
    TRY_VOID(read(record.opt_text("defaultPath"), out.default_path));
    return out;
  }
  if (command == "message") {
    MessageDialog out;
    TRY(auto message, in.opt_text("message"));
    out.message = message.value_or("");
    TRY(out.title, in.opt_text("title"));
    TRY(auto kind, in.opt_text("kind"));
    out.kind = kind.value_or("info");
    TRY(auto buttons, in.opt_text("buttons"));
    // Missing buttons count as "Ok" and give no cancel; "OkCancel" or "YesNo" both set it.
    out.with_cancel = buttons.value_or("Ok") != "Ok";
    return out;
  }
  return NoArguments{};
}

Result<PluginArgs> decode_store(std::string_view command, const Args& in) {
  StoreRequest out;
  out.command = std::string(command);
  // Stores are named by their file name, which is also the id "load" answers and later calls send.
  if (command == "load" || command == "get_store" || !in.optional("rid")) {
    // "load" and "get_store" read "path" even when a "rid" is sent too. The other commands come
    // here only without a "rid", so a call with neither key fails naming "path".
    TRY(out.name, in.text("path"));
  } else {
    TRY(out.name, in.text("rid"));
  }
  if (command == "get" || command == "set" || command == "has" || command == "delete") {
    TRY(out.key, in.text("key"));
  }
  // A "set" without a value stores null rather than failing.
  if (command == "set") out.value = ordered_json(any_or_null(in, "value"));
  return out;
}

Result<PluginArgs> decode_path(std::string_view command, const Args& in) {
  PathRequest out;
  if (command == "join" || command == "resolve") {
    TRY(const json* parts, in.required("paths"));
    if (!parts->is_array()) return fail(in.invalid("paths", expected(*parts, "a sequence of strings")));
    // The first part that is not a string fails the whole call; an empty list passes and leaves
    // paths empty.
    for (const auto& part : *parts) {
      if (!part.is_string()) return fail(in.invalid("paths", expected(part, "a string")));
      out.paths.push_back(part.get<std::string>());
    }
    return out;
  }
  if (command == "resolve_directory") {
    TRY(const json* dir, in.required("directory"));
    if (dir->is_string()) out.directory = dir->get<std::string>();
    else if (dir->is_number_integer()) out.directory = dir->dump();
    else return fail(in.invalid("directory", expected(*dir, "a directory name or number")));
    TRY(auto rel, in.opt_text("path"));
    out.path = rel.value_or("");
    return out;
  }
  if (command == "basename" || command == "dirname" || command == "extname" || command == "is_absolute" ||
      command == "normalize") {
    TRY(out.path, in.text("path"));
    if (command == "basename") {
      TRY(out.ext, in.opt_text("ext"));
    }
    return out;
  }
  return NoArguments{};
}

}  // namespace

Result<PluginCall> decode_plugin_call(std::string_view full_name, const json& args) {
  constexpr std::string_view prefix = "plugin:";
  // The first bar splits the name. In "plugin:window|title" it is at 13 and the prefix is 7 long,
  // so the module is the 6 characters "window". The prefix holds no bar, so once it matches, the
  // subtraction below can't go under zero.
  auto bar = full_name.find('|');
  if (!full_name.starts_with(prefix) || bar == std::string_view::npos)
    return fail("Command " + std::string(full_name) + " not found");
  PluginCall call;
  call.module = std::string(full_name.substr(prefix.size(), bar - prefix.size()));
  call.command = std::string(full_name.substr(bar + 1));
  // Plugin commands word their invalid-args texts with the short name ("title").
  const Args in(call.command, args, CallContext{});
  // Stays NoArguments for modules and commands not matched below, whose arguments are then not
  // looked at.
  Result<PluginArgs> decoded = NoArguments{};
  if (call.module == "event") decoded = decode_event(call.command, in);
  else if (call.module == "dialog") decoded = decode_dialog(call.command, in);
  else if (call.module == "store") decoded = decode_store(call.command, in);
  else if (call.module == "path") decoded = decode_path(call.command, in);
  else if (call.module == "shell" && call.command == "open") {
    auto target = in.text("path");
    if (!target) return fail(target.error());
    decoded = OpenTarget{std::move(*target)};
  } else if (call.module == "window" && call.command == "monitor_from_point") {
    auto x = in.number("x");
    if (!x) return fail(x.error());
    auto y = in.number("y");
    if (!y) return fail(y.error());
    decoded = MonitorPoint{pixel(*x), pixel(*y)};
  }
  if (!decoded) return fail(decoded.error());
  call.args = std::move(*decoded);
  return call;
}

// Compact output with other scripts left as UTF-8, not escaped. The replace handler matters: the
// default one throws on bytes that are not UTF-8.
std::string reply_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string reply_text(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Reply reply_value(const json& value) { return Reply::success(reply_text(value)); }

}  // namespace qd::shell
