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

CallReach touching(std::vector<Thing> things) { return CallReach{false, std::move(things)}; }

std::vector<std::string> joined_parts(std::string_view root, std::string_view relative) {
  std::vector<std::string> parts = folder_parts(root);
  if (parts.empty()) return {};
  std::vector<std::string> rest = folder_parts(relative);
  if (rest.empty()) return {};
  parts.insert(parts.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return parts;
}

std::vector<std::string> cleaned_parts(std::string_view path, PathCleaning cleaning) {
  switch (cleaning) {
    case PathCleaning::Exact: return parts_of(path);
    case PathCleaning::UserPath: return path_parts(path);
    case PathCleaning::Folder: return folder_parts(path);
    case PathCleaning::Blanks: return parts_of(trim_blanks(path));
  }
  return {};
}

// The keys a command's things are named by, read where its declaration says: the arguments object
// or one record argument, which may come as the list of its fields.
class KeySource {
 public:
  KeySource(const json& args, const ReachRecord& record) : record_(record) {
    if (record.key.empty()) {
      where_ = &args;
      return;
    }
    where_ = member(args, record.key);
  }
  // Whether the record the keys live in is there to be read.
  bool readable() const {
    if (!where_) return false;
    return where_->is_object() || (!record_.fields.empty() && where_->is_array());
  }
  const json* find(std::string_view key) const {
    if (!where_) return nullptr;
    if (where_->is_array()) {
      auto field = std::find(record_.fields.begin(), record_.fields.end(), key);
      const auto at = static_cast<std::size_t>(field - record_.fields.begin());
      if (field == record_.fields.end() || at >= where_->size()) return nullptr;
      return &(*where_)[at];
    }
    return member(*where_, key);
  }

 private:
  const ReachRecord& record_;
  const json* where_ = nullptr;
};

// One declared thing as the call names it; nothing when the call does not name it as text, which
// leaves the call touching everything.
std::optional<Thing> thing_of(const Touch& touch, const KeySource& keys) {
  switch (touch.kind) {
    case Touch::Kind::Fixed: return Thing{touch.space, touch.parts};
    case Touch::Kind::Named: {
      auto name = text_of(keys.find(touch.key));
      if (!name) return std::nullopt;
      return Thing{touch.space, {std::string(*name)}};
    }
    case Touch::Kind::Path: {
      const json* value = keys.find(touch.key);
      if (touch.absent_is_every_file && (!value || value->is_null())) return Thing{touch.space, {}};
      auto path = text_of(value);
      if (!path) return std::nullopt;
      std::vector<std::string> parts = cleaned_parts(*path, touch.cleaning);
      if (!parts.empty()) parts.insert(parts.end(), touch.parts.begin(), touch.parts.end());
      return Thing{touch.space, std::move(parts)};
    }
    case Touch::Kind::PathIn: {
      auto root = text_of(keys.find(touch.key));
      auto relative = text_of(keys.find(touch.relative_key));
      if (!root || !relative) return std::nullopt;
      return Thing{touch.space, joined_parts(*root, *relative)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> path_parts(std::string_view path) { return parts_of(clean_user_path(path)); }

CallReach call_reach(const CommandReach* declared, const json& args) {
  if (!declared) return CallReach{};
  const KeySource keys(args, declared->record);
  if (!declared->record.key.empty() && !keys.readable()) return CallReach{};
  std::vector<Thing> things;
  things.reserve(declared->things.size());
  for (const Touch& touch : declared->things) {
    std::optional<Thing> thing = thing_of(touch, keys);
    if (!thing) return CallReach{};
    things.push_back(std::move(*thing));
  }
  return touching(std::move(things));
}

CallReach call_reach(const Dispatcher* commands, std::string_view cmd, const json& args) {
  const Command* command = commands ? commands->command(cmd) : nullptr;
  if (!command || !command->reach) return CallReach{};
  return call_reach(&*command->reach, args);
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
