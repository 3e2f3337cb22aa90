/*
 * Converts workspace records between JSON and the C++ structs, one decode and encode pair per
 * nested type. Reading starts from the file's text, goes through decode_workspace for each array
 * element and from there down to layout, panes and settings; the first error ends the whole read
 * and travels up as a failed Result. Writing walks the same tree in the other direction and ends
 * in indented text. The functions share no mutable state, so the lock that guards the list is the
 * caller's concern.
 */
#include "workspace/workspace_model.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace qd {

namespace {

// Both directions search this one table, so a role is read and written under the same spelling.
// Its order is also the order of the names in the unknown variant message.
constexpr std::array<std::pair<PaneRole, std::string_view>, 7> kRoles{{
    {PaneRole::MainAgent, "mainAgent"},
    {PaneRole::Dev, "dev"},
    {PaneRole::Shell, "shell"},
    {PaneRole::Git, "git"},
    {PaneRole::Logs, "logs"},
    {PaneRole::Bridge, "bridge"},
    {PaneRole::Custom, "custom"},
}};

// Narrows a JSON number to a 32-bit float the way the record declares it, then keeps the
// shortest decimal that reads back as that float.
Result<double> decode_f32(const json& v) {
  TRY(double wide, decode_number(v));
  // A value beyond the float range would become infinity, which JSON cannot hold: the file
  // would be written with null there and refused as a whole at the next start.
  if (!std::isfinite(wide) || std::fabs(wide) > std::numeric_limits<float>::max())
    return fail("invalid value: " + describe_json_value(v) + ", expected f32");
  // The range check has to come first: converting a double outside the float range is undefined
  // behaviour.
  const float narrow = static_cast<float>(wide);
  // Without an explicit precision, fmt prints the fewest digits that identify the float. An input
  // of 0.1 gives "0.1" here, while widening the float directly would give about 0.10000000149.
  // Precision beyond a float is still lost: 16777217 becomes 16777216.
  const std::string shortest = fmt::format("{}", narrow);
  return std::strtod(shortest.c_str(), nullptr);
}

// An absent value is written as an explicit null, so the key is present in every record.
ordered_json opt_json(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

std::string_view pane_role_name(PaneRole role) {
  for (const auto& [r, name] : kRoles)
    if (r == role) return name;
  // Reached only by a value outside the declared enumerators, since the table covers all seven.
  return "custom";
}

// The comparison is exact, including case: "mainAgent" is accepted and "mainagent" is refused.
Result<PaneRole> decode_pane_role(const json& v) {
  if (!v.is_string()) return fail("invalid type: " + describe_json_value(v) + ", expected enum PaneRole");
  const auto& text = v.get_ref<const std::string&>();
  for (const auto& [role, name] : kRoles)
    if (text == name) return role;
  std::string expected;
  for (const auto& [role, name] : kRoles) {
    if (!expected.empty()) expected += ", ";
    expected += "`" + std::string(name) + "`";
  }
  return fail("unknown variant `" + text + "`, expected one of " + expected);
}

// Fields are read in a fixed order and the first failure returns at once, so an error reports one
// problem and a half-filled pane never gets out.
Result<PaneDefinition> decode_pane(const json& v) {
  RecordReader r(v, "PaneDefinition");
  TRY_VOID(r.check_object());
  PaneDefinition p;
  TRY(p.id, r.text("id"));
  TRY(p.role, r.record<PaneRole>("role", decode_pane_role));
  TRY(p.title, r.text("title"));
  TRY(p.cwd, r.text("cwd"));
  TRY(p.startup_command, r.opt_text("startupCommand"));
  TRY(p.is_main, r.boolean("isMain"));
  TRY(p.size_weight, r.record<double>("sizeWeight", decode_f32));
  return p;
}

Result<LayoutDefinition> decode_layout(const json& v) {
  RecordReader r(v, "LayoutDefinition");
  TRY_VOID(r.check_object());
  LayoutDefinition l;
  TRY(l.direction, r.text("direction"));
  TRY(json panes, r.any("panes"));
  TRY(l.panes, decode_array<PaneDefinition>(panes, decode_pane, "panes"));
  return l;
}

Result<QuelmarisSettings> decode_quelmaris_settings(const json& v) {
  RecordReader r(v, "QuelmarisSettings");
  TRY_VOID(r.check_object());
  QuelmarisSettings q;
  TRY(q.debug_mode, r.boolean("debugMode"));
  TRY(q.auto_approve, r.boolean("autoApprove"));
  TRY(q.auto_save, r.boolean("autoSave"));
  TRY(q.cli_path, r.opt_text("cliPath"));
  return q;
}

Result<WorkspaceDefinition> decode_workspace(const json& v) {
  RecordReader r(v, "WorkspaceDefinition");
  TRY_VOID(r.check_object());
  WorkspaceDefinition w;
  TRY(w.id, r.text("id"));
  TRY(w.name, r.text("name"));
  TRY(w.root_path, r.text("rootPath"));
  // Only a missing key means the default; a null preset is refused like any wrong type.
  if (v.contains("preset")) {
    TRY(w.preset, r.text("preset"));
  } else {
    w.preset = std::string(default_preset);
  }
  TRY(w.layout, r.record<LayoutDefinition>("layout", decode_layout));
  TRY(w.quelmaris, r.record<QuelmarisSettings>("quelmaris", decode_quelmaris_settings));
  TRY(w.updated_at, r.text("updatedAt"));
  return w;
}

// All or nothing: one bad record refuses the list. load_workspaces then remembers the file as
// unreadable, and the next save moves it aside before writing.
Result<std::vector<WorkspaceDefinition>> parse_workspace_list(std::string_view text) {
  TRY(json doc, parse_json_strict(text));
  if (!doc.is_array()) return fail("invalid type: " + describe_json_value(doc) + ", expected a sequence");
  std::vector<WorkspaceDefinition> out;
  out.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    auto w = decode_workspace(doc[i]);
    // The index counts from zero, so a fault in the third workspace ends with "at index 2".
    if (!w) return fail(w.error() + " at index " + std::to_string(i));
    out.push_back(std::move(*w));
  }
  return out;
}

ordered_json encode_pane(const PaneDefinition& p) {
  ordered_json o = ordered_json::object();
  o["id"] = p.id;
  o["role"] = std::string(pane_role_name(p.role));
  o["title"] = p.title;
  o["cwd"] = p.cwd;
  o["startupCommand"] = opt_json(p.startup_command);
  o["isMain"] = p.is_main;
  o["sizeWeight"] = p.size_weight;
  return o;
}

ordered_json encode_layout(const LayoutDefinition& l) {
  ordered_json o = ordered_json::object();
  o["direction"] = l.direction;
  // Starts as an array because a default-constructed value would be written as null when there are
  // no panes.
  ordered_json panes = ordered_json::array();
  for (const auto& p : l.panes) panes.push_back(encode_pane(p));
  o["panes"] = std::move(panes);
  return o;
}

ordered_json encode_quelmaris_settings(const QuelmarisSettings& q) {
  ordered_json o = ordered_json::object();
  o["debugMode"] = q.debug_mode;
  o["autoApprove"] = q.auto_approve;
  o["autoSave"] = q.auto_save;
  o["cliPath"] = opt_json(q.cli_path);
  return o;
}

ordered_json encode_workspace(const WorkspaceDefinition& w) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // output.
  ordered_json o = ordered_json::object();
  o["id"] = w.id;
  o["name"] = w.name;
  o["rootPath"] = w.root_path;
  o["preset"] = w.preset;
  o["layout"] = encode_layout(w.layout);
  o["quelmaris"] = encode_quelmaris_settings(w.quelmaris);
  o["updatedAt"] = w.updated_at;
  return o;
}

Result<std::string> serialize_workspace_list(const std::vector<WorkspaceDefinition>& items) {
  ordered_json list = ordered_json::array();
  for (const auto& w : items) list.push_back(encode_workspace(w));
  try {
    // dump throws when a string is not valid UTF-8. The exception becomes a failed Result, and
    // persist_locked serializes before it touches any file, so the saved list stays as it was.
    return list.dump(2);
  } catch (const ordered_json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace qd
