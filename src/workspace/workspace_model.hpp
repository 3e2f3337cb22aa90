#pragma once
// The workspace record: the one form in which a workspace exists in the file, in command
// arguments and in results. Readers are strict (missing key, wrong type, duplicate key in the
// file); unknown keys are skipped and not kept. Writers write every key in the documented order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"
#include "core/result.hpp"

namespace qd {

enum class PaneRole { MainAgent, Dev, Shell, Git, Logs, Bridge, Custom };

struct PaneDefinition {
  std::string id;
  PaneRole role = PaneRole::Shell;
  std::string title;
  std::string cwd;
  std::optional<std::string> startup_command;
  bool is_main = false;
  // Read as a 32-bit float and kept as the double of its shortest decimal form, so 0.62 is
  // written back as 0.62 rather than the float's full binary expansion.
  double size_weight = 1.0;
  bool operator==(const PaneDefinition&) const = default;
};

struct LayoutDefinition {
  std::string direction;
  std::vector<PaneDefinition> panes;
  bool operator==(const LayoutDefinition&) const = default;
};

struct QuelmarisSettings {
  bool debug_mode = false;
  bool auto_approve = false;
  bool auto_save = true;
  std::optional<std::string> cli_path;
  bool operator==(const QuelmarisSettings&) const = default;
};

inline constexpr std::string_view default_preset = "agentDev";

// The saved record is exactly these members: decoding drops any key it does not know, so a field
// the front end adds to its own type alone vanishes at the first save. A new field goes here, in
// decode_workspace and encode_workspace, and in the front end's type, together.
struct WorkspaceDefinition {
  std::string id;
  std::string name;
  std::string root_path;
  std::string preset{default_preset};
  LayoutDefinition layout;
  QuelmarisSettings quelmaris;
  std::string updated_at;
  bool operator==(const WorkspaceDefinition&) const = default;
};

std::string_view pane_role_name(PaneRole role);

Result<PaneRole> decode_pane_role(const json& v);
Result<PaneDefinition> decode_pane(const json& v);
Result<LayoutDefinition> decode_layout(const json& v);
Result<QuelmarisSettings> decode_quelmaris_settings(const json& v);
Result<WorkspaceDefinition> decode_workspace(const json& v);
// The file's form: a JSON array of workspaces; a key given twice in one object is refused.
Result<std::vector<WorkspaceDefinition>> parse_workspace_list(std::string_view text);

ordered_json encode_pane(const PaneDefinition& pane);
ordered_json encode_layout(const LayoutDefinition& layout);
ordered_json encode_quelmaris_settings(const QuelmarisSettings& settings);
ordered_json encode_workspace(const WorkspaceDefinition& workspace);
// Pretty-printed with two spaces per level and no final newline; an empty list is "[]".
Result<std::string> serialize_workspace_list(const std::vector<WorkspaceDefinition>& items);

}  // namespace qd
