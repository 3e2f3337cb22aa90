/*
 * Reads the YAML config into yaml-cpp nodes, looks up and replaces string keys, and writes the
 * tree back as text. Loading checks the bytes, the syntax and the structure before a root is
 * handed out. The duplicate-key check and the lookups share the same scalar rules, so they agree
 * on which keys are strings. Changes go through with_entries, which builds a new mapping over the
 * same child nodes, and then to write_v4_config, where ConfigEmitter first counts how often nodes
 * are used and then writes them.
 */
#include "core/yaml_config.hpp"

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/atomic_write.hpp"
#include "core/file_read.hpp"
#include "core/paths.hpp"
#include "core/text_cut.hpp"
#include "core/utf8_text.hpp"

namespace qd {

namespace {

constexpr const char* config_read_failed = "Could not read V4 config";
constexpr const char* config_invalid = "V4 config is invalid YAML; it was not changed";
constexpr const char* config_not_mapping = "V4 config must contain a mapping";
constexpr const char* config_unserializable = "Could not serialize config";

constexpr const char* tag_prefix = "tag:yaml.org,2002:";

// How the external runtime's YAML 1.1 reader types a plain (unquoted) scalar. Written out by
// hand rather than as regular expressions: libstdc++'s regex engine recurses once per character,
// so a long plain scalar in the file (30,000 digits) would run the thread out of stack.
enum class PlainType { String, Null, Bool, Int, Float };

bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_digit_(char c) { return is_digit(c) || c == '_'; }
bool is_octal_(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool is_binary_(char c) { return c == '0' || c == '1' || c == '_'; }
bool is_hex_(char c) { return is_digit_(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view without_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

// [1-9][0-9_]*
bool is_decimal_head(std::string_view s) {
  return !s.empty() && s[0] >= '1' && s[0] <= '9' && all_of(s.substr(1), is_digit_);
}

// (:[0-5]?[0-9])+ : one or more groups, each a colon and one digit or two whose first is 0-5.
bool is_sexagesimal_tail(std::string_view s) {
  if (s.empty()) return false;
  while (!s.empty()) {
    if (s[0] != ':') return false;
    s.remove_prefix(1);
    // A group runs to the next colon or the end, so ":5:30" splits into "5" and "30", while the
    // "75" in ":75" fails the 0-5 rule.
    const std::size_t n = s.find(':') == std::string_view::npos ? s.size() : s.find(':');
    const std::string_view group = s.substr(0, n);
    const bool ok = (group.size() == 1 && is_digit(group[0])) ||
                    (group.size() == 2 && group[0] >= '0' && group[0] <= '5' && is_digit(group[1]));
    if (!ok) return false;
    s.remove_prefix(n);
  }
  return true;
}

// [-+]?0b[0-1_]+ | [-+]?0[0-7_]+ | [-+]?(0|[1-9][0-9_]*) | [-+]?0x[0-9a-fA-F_]+
// | [-+]?[1-9][0-9_]*(:[0-5]?[0-9])+
bool is_yaml_int(std::string_view s) {
  const std::string_view t = without_sign(s);
  if (t.size() > 2 && t.substr(0, 2) == "0b" && all_of(t.substr(2), is_binary_)) return true;
  if (t.size() > 2 && t.substr(0, 2) == "0x" && all_of(t.substr(2), is_hex_)) return true;
  // "0123" is an octal integer here, but "089" fails this line and the decimal one below, so it
  // stays a string.
  if (t.size() > 1 && t[0] == '0' && all_of(t.substr(1), is_octal_)) return true;
  if (t == "0" || is_decimal_head(t)) return true;
  const std::size_t colon = t.find(':');
  return colon != std::string_view::npos && is_decimal_head(t.substr(0, colon)) && is_sexagesimal_tail(t.substr(colon));
}

// [-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+][0-9]+)? | [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
// | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
bool is_yaml_float(std::string_view s) {
  if (one_of(s, {".nan", ".NaN", ".NAN"})) return true;
  const std::string_view t = without_sign(s);
  if (one_of(t, {".inf", ".Inf", ".INF"})) return true;
  const std::size_t dot = t.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view head = t.substr(0, dot);
  std::string_view tail = t.substr(dot + 1);
  const bool digits_head = head.empty() || (is_digit(head[0]) && all_of(head.substr(1), is_digit_));
  if (digits_head) {
    std::size_t n = 0;
    while (n < tail.size() && is_digit_(tail[n])) ++n;
    const std::string_view exponent = tail.substr(n);
    if (exponent.empty()) return true;
    // The exponent needs its sign: "1.5e+3" is a float, while "1.5e3" leaves "e3", too short for
    // this test, and ends as a string.
    if (exponent.size() >= 3 && (exponent[0] == 'e' || exponent[0] == 'E') &&
        (exponent[1] == '-' || exponent[1] == '+') && all_of(exponent.substr(2), is_digit))
      return true;
  }
  // The sexagesimal form: digits before the first colon, colon groups, then the fraction.
  const std::size_t colon = head.find(':');
  // "1:30.5" gets here with head "1:30" and tail "5", and passes as a base 60 float.
  if (colon == std::string_view::npos || colon == 0 || !is_digit(head[0])) return false;
  return all_of(head.substr(1, colon - 1), is_digit_) && is_sexagesimal_tail(head.substr(colon)) &&
         all_of(tail, is_digit_);
}

PlainType plain_type(std::string_view s) {
  if (one_of(s, {"~", "null", "Null", "NULL", ""})) return PlainType::Null;
  if (one_of(s, {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false", "False", "FALSE", "on", "On",
                 "ON", "off", "Off", "OFF"}))
    return PlainType::Bool;
  if (is_yaml_int(s)) return PlainType::Int;
  // A lone dot has an empty head and an empty tail, which is_yaml_float would accept, so it is
  // kept a string here.
  if (s != "." && is_yaml_float(s)) return PlainType::Float;
  return PlainType::String;
}

// yaml-cpp marks a quoted or block scalar with the non-specific tag "!" and a plain one with "?".
bool is_quoted(const YAML::Node& n) { return n.Tag() == "!"; }

// Quotes or an explicit str tag settle it whatever the text holds; a plain scalar goes by
// plain_type, and one with another tag is not a string. Quoted "yes" is a string, bare yes is not.
bool is_string_scalar(const YAML::Node& n) {
  if (!n.IsScalar()) return false;
  if (is_quoted(n) || n.Tag() == std::string(tag_prefix) + "str") return true;
  if (n.Tag() == "?" || n.Tag().empty()) return plain_type(n.Scalar()) == PlainType::String;
  return false;
}

// Two keys are the same when these texts match. Quoted and bare `name` both give "str:name" and so
// collide, while 1 and "1" give "scalar:?:1" and "str:1" and may stand side by side. The prefixes
// keep a string key from matching another kind.
std::string key_identity(const YAML::Node& k) {
  if (k.IsNull()) return "null";
  if (k.IsScalar()) {
    if (is_string_scalar(k)) return "str:" + k.Scalar();
    return "scalar:" + k.Tag() + ":" + k.Scalar();
  }
  YAML::Emitter e;
  e << k;
  return std::string("node:") + e.c_str();
}

// Runs up over the life of the thread and is not reset between parses, so the cost of one parse is
// the difference of two readings.
thread_local std::uint64_t key_comparisons = 0;

// Keys already seen in one mapping, by their identity: a hash lookup per key, so a file of many
// keys is checked in time linear in its size rather than comparing every pair.
struct CountedEqual {
  bool operator()(const std::string& a, const std::string& b) const {
    ++key_comparisons;
    return a == b;
  }
};
using KeySet = std::unordered_set<std::string, std::hash<std::string>, CountedEqual>;

bool contains_node(const std::vector<YAML::Node>& nodes, const YAML::Node& n) {
  for (const auto& x : nodes)
    if (x.is(n)) return true;
  return false;
}

// Nodes by identity (an alias is the same node as its anchor). Parsed nodes are bucketed by
// their source position, so a lookup compares only the few nodes that start at the same place.
class NodeSet {
 public:
  std::optional<std::size_t> find(const YAML::Node& n) const {
    auto it = by_pos_.find(n.Mark().pos);
    if (it == by_pos_.end()) return std::nullopt;
    for (std::size_t i : it->second)
      if (nodes_[i].is(n)) return i;
    return std::nullopt;
  }
  // Does not look for the node first: callers ask find before, or the same node would get a second
  // index.
  std::size_t insert(const YAML::Node& n) {
    nodes_.push_back(n);
    by_pos_[n.Mark().pos].push_back(nodes_.size() - 1);
    return nodes_.size() - 1;
  }

 private:
  std::unordered_map<int, std::vector<std::size_t>> by_pos_;
  std::vector<YAML::Node> nodes_;
};

// Refuses keys given twice in one mapping and nodes that contain themselves through an alias.
// Containers reached again through an alias are checked once.
Result<void> check_structure(const YAML::Node& n, std::vector<YAML::Node>& ancestors, NodeSet& checked) {
  if (!n.IsMap() && !n.IsSequence()) return {};
  // An ancestor is still being walked, so meeting it again means a cycle, and going down into it
  // would never end.
  if (contains_node(ancestors, n)) return fail(config_invalid);
  // Without this, ten levels that each name the level below ten times would be walked along ten
  // billion paths.
  if (checked.find(n)) return {};
  ancestors.push_back(n);
  if (n.IsMap()) {
    KeySet keys;
    keys.reserve(n.size());
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!keys.insert(key_identity(it->first)).second) return fail(config_invalid);
      TRY_VOID(check_structure(it->first, ancestors, checked));
      TRY_VOID(check_structure(it->second, ancestors, checked));
    }
  } else {
    for (auto it = n.begin(); it != n.end(); ++it) TRY_VOID(check_structure(*it, ancestors, checked));
  }
  ancestors.pop_back();
  // Marked only once the whole subtree has passed. The failing returns above leave `ancestors`
  // unpopped; a failure ends the whole walk, so the list is not used again.
  checked.insert(n);
  return {};
}

// Emission that keeps what yaml-cpp's own emitter drops: quoted scalars stay quoted, explicit
// tags stay, flow collections stay flow, and a node reached through several aliases is written
// once with an anchor.
class ConfigEmitter {
 public:
  // Counts the whole tree before any output, since the first writing of a node must already know
  // whether an alias follows.
  explicit ConfigEmitter(const YAML::Node& root) { count(root); }

  // One instance writes one document, because `written` stays set. Anchor and tag go out before
  // the content, as the emitter attaches them to the next node.
  void emit(YAML::Emitter& e, const YAML::Node& n) {
    if (auto* a = anchor_of(n)) {
      if (a->written) {
        e << YAML::Alias(a->name);
        return;
      }
      a->written = true;
      e << YAML::Anchor(a->name);
    }
    emit_tag(e, n.Tag());
    switch (n.Type()) {
      case YAML::NodeType::Scalar:
        // Single-quoted and block scalars come out double-quoted too. Without the quotes a user's
        // "0123" would be read back as an integer.
        if (is_quoted(n)) e << YAML::DoubleQuoted;
        e << n.Scalar();
        break;
      case YAML::NodeType::Sequence:
        if (n.Style() == YAML::EmitterStyle::Flow) e << YAML::Flow;
        e << YAML::BeginSeq;
        for (auto it = n.begin(); it != n.end(); ++it) emit(e, *it);
        e << YAML::EndSeq;
        break;
      case YAML::NodeType::Map:
        if (n.Style() == YAML::EmitterStyle::Flow) e << YAML::Flow;
        e << YAML::BeginMap;
        for (auto it = n.begin(); it != n.end(); ++it) {
          e << YAML::Key;
          emit(e, it->first);
          e << YAML::Value;
          emit(e, it->second);
        }
        e << YAML::EndMap;
        break;
      default: e << YAML::Null; break;
    }
  }

 private:
  // A node met three times has `uses` 3, gets a name such as "a1", and is written in full once and
  // as `*a1` twice.
  struct Seen {
    int uses = 0;
    std::string name;
    bool written = false;
  };

  void count(const YAML::Node& n) {
    if (auto i = nodes_.find(n)) {
      // Names run a1, a2 in the order nodes are met a second time, whatever the file called them.
      // The return keeps the children of a shared node from being counted again: they are written
      // once, inside it.
      if (++seen_[*i].uses == 2) seen_[*i].name = "a" + std::to_string(++anchors_);
      return;
    }
    nodes_.insert(n);
    seen_.push_back({1, {}, false});
    if (n.IsMap()) {
      for (auto it = n.begin(); it != n.end(); ++it) {
        count(it->first);
        count(it->second);
      }
    } else if (n.IsSequence()) {
      for (auto it = n.begin(); it != n.end(); ++it) count(*it);
    }
  }

  Seen* anchor_of(const YAML::Node& n) {
    auto i = nodes_.find(n);
    return i && seen_[*i].uses > 1 ? &seen_[*i] : nullptr;
  }

  // "?" and "!" mark plain and quoted scalars and are not printed. The standard prefix is
  // shortened, so "tag:yaml.org,2002:str" becomes `!!str`; "!x" stays `!x`; other tags are written
  // out in full.
  static void emit_tag(YAML::Emitter& e, const std::string& tag) {
    if (tag.empty() || tag == "?" || tag == "!") return;
    const std::string prefix(tag_prefix);
    if (tag.rfind(prefix, 0) == 0) e << YAML::SecondaryTag(tag.substr(prefix.size()));
    else if (tag[0] == '!') e << YAML::LocalTag(tag.substr(1));
    else e << YAML::VerbatimTag(tag);
  }

  NodeSet nodes_;
  std::vector<Seen> seen_;  // by the index NodeSet gives
  int anchors_ = 0;
};

}  // namespace

Result<YAML::Node> parse_v4_config(const std::string& text) {
  if (trim_white_space(text).empty()) return YAML::Node(YAML::NodeType::Map);
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(text);
  } catch (const std::exception&) {
    return fail(config_invalid);
  }
  // A stream of comments only holds no document; it reads like an empty file.
  if (docs.empty()) return YAML::Node(YAML::NodeType::Map);
  if (docs.size() > 1) return fail(config_invalid);
  YAML::Node root = docs.front();
  std::vector<YAML::Node> ancestors;
  NodeSet checked;
  // Runs before the root's type is looked at, so a list holding a mapping with a repeated key is
  // reported as invalid YAML, not as a root that is no mapping.
  TRY_VOID(check_structure(root, ancestors, checked));
  if (!root.IsMap()) return fail(config_not_mapping);
  return root;
}

Result<YAML::Node> load_v4_config(const std::filesystem::path& path) {
  auto text = read_regular_file(path, FollowLinks::Yes, max_v4_config_bytes);
  // Only a missing file may pass for an empty config. Any other read failure has to stop here, or
  // a later write could replace settings that were never seen.
  if (!text && text.error().kind == ReadFailureKind::Missing) return YAML::Node(YAML::NodeType::Map);
  if (!text || !is_valid_utf8(*text)) return fail(config_read_failed);
  return parse_v4_config(*text);
}

Result<std::filesystem::path> v4_config_path() {
  auto home = home_dir();
  if (!home) return fail("Could not resolve home directory");
  return *home / ".config" / "quelmaris" / "config.yaml";
}

Result<std::string> encode_v4_config(const YAML::Node& root) {
  try {
    YAML::Emitter e;
    ConfigEmitter(root).emit(e, root);
    if (!e.good()) return fail(config_unserializable);
    return std::string(e.c_str()) + "\n";
  } catch (const std::exception&) {
    return fail(config_unserializable);
  }
}

Result<void> write_v4_config(const std::filesystem::path& path, const YAML::Node& root) {
  // Encoding comes first, so a tree that cannot be serialized leaves the disk untouched.
  TRY(auto text, encode_v4_config(root));
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);  // the writer reports a failure
  return write_private_atomic(path, text);
}

std::uint64_t config_key_comparisons() { return key_comparisons; }

// Checking the key's type keeps a bare yes, a boolean to the runtime, from answering for "yes".
// The result is a handle on the node in the tree, so changing it changes the tree.
YAML::Node config_entry(const YAML::Node& map, std::string_view key) {
  if (!map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  for (auto it = map.begin(); it != map.end(); ++it)
    if (is_string_scalar(it->first) && it->first.Scalar() == key) return it->second;
  return YAML::Node(YAML::NodeType::Undefined);
}

// A missing key, a bare 123 and an empty string all give empty text, so callers cannot tell them
// apart.
std::string config_text(const YAML::Node& map, std::string_view key) {
  YAML::Node v = config_entry(map, key);
  if (!v.IsDefined() || !is_string_scalar(v)) return {};
  return v.Scalar();
}

YAML::Node quoted_scalar(const std::string& text) {
  YAML::Node n(text);
  n.SetTag("!");
  return n;
}

// With {a: 1, b: 2} and updates b=3, c=4 the result is {a: 1, b: 3, c: 4}. It is a new node, so a
// changed inner mapping still has to be put into its parent by a further update. Anything but a
// mapping counts as empty.
YAML::Node with_entries(const YAML::Node& map, const std::vector<std::pair<std::string, YAML::Node>>& updates) {
  YAML::Node out(YAML::NodeType::Map);
  std::vector<bool> used(updates.size(), false);
  if (map.IsMap()) {
    if (!map.Tag().empty() && map.Tag() != "?") out.SetTag(map.Tag());
    out.SetStyle(map.Style());
    for (auto it = map.begin(); it != map.end(); ++it) {
      std::size_t match = updates.size();
      if (is_string_scalar(it->first))
        for (std::size_t i = 0; i < updates.size(); ++i)
          if (!used[i] && it->first.Scalar() == updates[i].first) match = i;
      if (match < updates.size()) {
        used[match] = true;
        // force_insert appends without looking for an equal key, and the original key node goes in
        // with its quoting and tag.
        out.force_insert(it->first, updates[match].second);
      } else {
        out.force_insert(it->first, it->second);
      }
    }
  }
  for (std::size_t i = 0; i < updates.size(); ++i)
    if (!used[i]) out.force_insert(YAML::Node(updates[i].first), updates[i].second);
  return out;
}

}  // namespace qd
