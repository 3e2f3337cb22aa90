#include "shell/call_reach.hpp"

#include <algorithm>
#include <optional>

#include "core/text_cut.hpp"
#include "core/user_path.hpp"

namespace qd::shell {

namespace {

// The parts of a path exactly as a command opens it. Each command's own cleaning comes first:
// a cleaning of its own here would name, for some path, another file than the command opens,
// and two calls on one file could then pass each other. Lower case, and the backslash taken as a
// separator too, only join names that differ: a call may wait that need not, none passes.
std::vector<std::string> parts_of(std::string_view opened) {
  std::vector<std::string> parts;
  std::string_view s = opened;
  while (!s.empty()) {
    const std::size_t cut = s.find_first_of("/\\");
    std::string_view part = s.substr(0, cut);
    s = cut == std::string_view::npos ? std::string_view() : s.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    std::string lower(part);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    parts.push_back(std::move(lower));
  }
  // "/a/b/.." names a folder by no part of its own; such a name could be any folder.
  if (!parts.empty() && parts.back() == "..") parts.clear();
  return parts;
}

// A project folder as the file commands and validations open it, and a path inside it: only the
// white space around each goes, quotes and all else stay.
std::vector<std::string> folder_parts(std::string_view folder) { return parts_of(trim_white_space(folder)); }

const json* member(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string_view> text_of(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

std::optional<std::string_view> text_at(const json& args, std::string_view key) { return text_of(member(args, key)); }

CallReach touching(std::vector<Thing> things) { return CallReach{false, std::move(things)}; }

Thing file(std::vector<std::string> parts) { return Thing{"file", std::move(parts)}; }

Thing named(std::string space, std::optional<std::string_view> name = std::nullopt) {
  Thing t{std::move(space), {}};
  if (name) t.parts.emplace_back(*name);
  return t;
}

std::vector<std::string> joined_parts(std::string_view root, std::string_view relative) {
  std::vector<std::string> parts = folder_parts(root);
  if (parts.empty()) return {};
  std::vector<std::string> rest = folder_parts(relative);
  if (rest.empty()) return {};
  parts.insert(parts.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return parts;
}

// The agent runtime's configuration, which the key store's state is read from: a file the page
// can also write through the file commands.
Thing runtime_config_file() { return file({".config", "quelmaris", "config.yaml"}); }

std::optional<CallReach> reach_of_file_call(std::string_view cmd, const json& args) {
  auto path_key = [&](std::string_view key, std::vector<std::string> (*parts)(std::string_view)) -> CallReach {
    auto path = text_at(args, key);
    if (!path) return CallReach{};
    return touching({file(parts(*path))});
  };
  if (cmd == "path_exists" || cmd == "list_directory" || cmd == "is_valid_project_root")
    return path_key("path", path_parts);
  // Both read the project's files; a validation in place may change them.
  if (cmd == "package_start_command" || cmd == "run_workspace_stabilize_cmd" ||
      cmd == "run_workspace_stabilize_sandbox_cmd")
    return path_key("rootPath", folder_parts);
  if (cmd == "read_workspace_file" || cmd == "delete_workspace_file") {
    auto root = text_at(args, "workspaceRoot");
    auto relative = text_at(args, "relativePath");
    if (!root || !relative) return CallReach{};
    return touching({file(joined_parts(*root, *relative))});
  }
  if (cmd == "write_workspace_file") {
    // The payload is a record, or the list [root, relative path, content, merge mode].
    const json* payload = member(args, "payload");
    std::optional<std::string_view> root, relative;
    if (payload && payload->is_array() && payload->size() >= 2) {
      root = text_of(&(*payload)[0]);
      relative = text_of(&(*payload)[1]);
    } else if (payload) {
      root = text_at(*payload, "workspaceRoot");
      relative = text_at(*payload, "relativePath");
    }
    if (!root || !relative) return CallReach{};
    return touching({file(joined_parts(*root, *relative))});
  }
  return std::nullopt;
}

std::optional<CallReach> reach_of_terminal_call(std::string_view cmd, const json& args) {
  if (cmd == "pty_write" || cmd == "pty_write_agent") {
    const json* payload = member(args, "payload");
    auto id = payload ? text_at(*payload, "id") : std::nullopt;
    if (!id) return CallReach{};
    return touching({named("pty", *id)});
  }
  if (cmd == "pty_resize" || cmd == "pty_kill") {
    auto id = text_at(args, "id");
    if (!id) return CallReach{};
    return touching({named("pty", *id)});
  }
  if (cmd == "pty_spawn") {
    // A new session: no call sent before it can name it. It starts in its folder (which a file
    // write may have made) and may take the text provider's key into its environment.
    const json* options = member(args, "options");
    if (!options || !options->is_object()) return CallReach{};
    const json* cwd = member(*options, "cwd");
    std::vector<std::string> folder;
    if (cwd && cwd->is_string()) folder = parts_of(trim_blanks(cwd->get_ref<const std::string&>()));
    else if (cwd && !cwd->is_null()) return CallReach{};
    return touching({file(std::move(folder)), named("byok"), runtime_config_file()});
  }
  return std::nullopt;
}

std::optional<CallReach> reach_of_media_call(std::string_view cmd, const json& args) {
  // Connections and job receipts live in the app's own folder; requests, results and outputs
  // in the project's ".quelmaris" folder.
  if (cmd == "media_jobs" || cmd == "media_requests" || cmd == "media_submit") {
    // The media commands open the project folder exactly as given.
    auto workspace = text_at(args, "workspace");
    if (!workspace) return CallReach{};
    std::vector<std::string> parts = parts_of(*workspace);
    if (!parts.empty()) parts.emplace_back(".quelmaris");
    return touching({named("media"), file(std::move(parts))});
  }
  if (cmd == "media_profiles" || cmd == "media_connect" || cmd == "media_disconnect" || cmd == "media_models")
    return touching({named("media")});
  // These find the project from a stored job, so any project's files.
  if (cmd == "media_refresh" || cmd == "media_output") return touching({named("media"), file({})});
  return std::nullopt;
}

}  // namespace

std::vector<std::string> path_parts(std::string_view path) { return parts_of(clean_user_path(path)); }

CallReach call_reach(std::string_view cmd, const json& args) {
  if (auto r = reach_of_file_call(cmd, args)) return *r;
  if (auto r = reach_of_terminal_call(cmd, args)) return *r;
  if (auto r = reach_of_media_call(cmd, args)) return *r;
  if (cmd == "settings_get" || cmd == "settings_save") return touching({named("settings")});
  if (cmd == "workspace_list" || cmd == "workspace_save" || cmd == "workspace_delete")
    return touching({named("workspaces")});
  if (cmd == "get_byok_status" || cmd == "set_byok_config") return touching({named("byok"), runtime_config_file()});
  // Answered from the program and its environment alone.
  if (cmd == "app_version" || cmd == "platform" || cmd == "home_directory" || cmd == "default_shell")
    return touching({});
  return CallReach{};
}

bool overlap(const Thing& a, const Thing& b) {
  if (a.space != b.space) return false;
  if (a.parts.empty() || b.parts.empty()) return true;
  auto has = [](const std::vector<std::string>& parts, const std::string& part) {
    return std::find(parts.begin(), parts.end(), part) != parts.end();
  };
  return has(b.parts, a.parts.back()) || has(a.parts, b.parts.back());
}

bool overlap(const CallReach& a, const CallReach& b) {
  if (a.everything || b.everything) return true;
  for (const Thing& x : a.things)
    for (const Thing& y : b.things)
      if (overlap(x, y)) return true;
  return false;
}

bool reach_within(const CallReach& actual, const CallReach& announced) {
  if (announced.everything) return true;
  if (actual.everything) return false;
  return std::all_of(actual.things.begin(), actual.things.end(), [&](const Thing& t) {
    return std::any_of(announced.things.begin(), announced.things.end(), [&](const Thing& a) {
      return a.space == t.space && (a.parts.empty() || a.parts == t.parts);
    });
  });
}

bool LaneReach::overlaps(const CallReachHint& other) const {
  const auto* known = dynamic_cast<const LaneReach*>(&other);
  return !known || overlap(reach_, known->reach_);
}

bool holds(const CallFootprint& earlier, const CallFootprint& later) {
  if (earlier.order.kind == CallOrder::Kind::Unknown || later.order.kind == CallOrder::Kind::Unknown) return true;
  if (earlier.order.kind == CallOrder::Kind::Task && !earlier.arriving) return false;
  const bool in_order = later.order.kind == CallOrder::Kind::Task ||
                        (earlier.order.kind == CallOrder::Kind::Keyed && earlier.order.key == later.order.key);
  return in_order && overlap(earlier.reach, later.reach);
}

}  // namespace qd::shell
