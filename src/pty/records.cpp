/*
 * Turns the JSON arguments of the terminal commands into typed records. Each decoder first checks
 * that the value is an object, then takes the fields one at a time. The first field that fails
 * ends the decoding with its error, so a caller gets a complete record or none.
 */
#include "pty/pty.hpp"

namespace qd {

Result<PtySpawnOptions> decode_pty_spawn_options(const json& value) {
  RecordReader r(value, "PtySpawnOptions");
  TRY_VOID(r.check_object());
  PtySpawnOptions o;
  TRY(o.cwd, r.opt_text("cwd"));
  TRY(o.shell, r.opt_text("shell"));
  TRY(o.cols, r.record<std::uint16_t>("cols", decode_u16));
  TRY(o.rows, r.record<std::uint16_t>("rows", decode_u16));
  // Without this key env stays empty; a value that is present must be an object, and one bad entry
  // refuses the whole record.
  if (const json* env = r.find("env")) {
    if (!env->is_object()) return fail(r.nested("env", "invalid type: " + describe_json_value(*env) + ", expected a map"));
    for (const auto& [name, v] : env->items()) {
      auto text = decode_text(v);
      if (!text) return fail(r.nested("env", text.error()));
      o.env.emplace_back(name, std::move(*text));
    }
  }
  if (const json* args = r.find("args")) {
    if (!args->is_array())
      return fail(r.nested("args", "invalid type: " + describe_json_value(*args) + ", expected a sequence"));
    // Order matters here: the arguments are kept as the array lists them.
    for (const auto& v : *args) {
      auto text = decode_text(v);
      if (!text) return fail(r.nested("args", text.error()));
      o.args.push_back(std::move(*text));
    }
  }
  TRY(auto byok, r.opt_boolean("textByokAgent"));
  // A flag that was left out counts as false, as does requireCwd below.
  o.text_byok_agent = byok.value_or(false);
  TRY(auto require_cwd, r.opt_boolean("requireCwd"));
  o.require_cwd = require_cwd.value_or(false);
  TRY(o.title, r.opt_text("title"));
  return o;
}

Result<PtyWritePayload> decode_pty_write_payload(const json& value) {
  RecordReader r(value, "PtyWritePayload");
  TRY_VOID(r.check_object());
  PtyWritePayload p;
  TRY(p.id, r.text("id"));
  TRY(p.data, r.text("data"));
  return p;
}

}  // namespace qd
