/*
 * Makes new fuzz inputs out of old ones, where an input is a header line, a newline and a body
 * that is usually JSON. mutate splits the input, runs one to four rounds that each change the
 * header, the parsed JSON tree or the raw body text, then joins the parts and cuts them to
 * max_size_. Tree edits need a body that parses and is not too deep; otherwise the round falls
 * back to text edits. Random choices draw on rng_, and replacement material comes from fixed
 * tables and from the pools keys_, strings_ and headers_. Calling learn on existing inputs before
 * mutate widens the key and string pools.
 */
#include "mutator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

namespace qd::fuzz {

namespace {

using J = nlohmann::ordered_json;

// Bodies nested deeper than this are changed as text only: the tree walks below are recursive in
// the JSON library itself (copy, dump), and the driver must not fall over its own input.
constexpr std::size_t kTreeDepthLimit = 64;
// Caps the walk in collect. In a larger tree, nodes past the cap are neither picked for mutation
// nor learned from.
constexpr std::size_t kNodeLimit = 4096;
// The quotes belong to the mark: it must match a whole string value as dump writes it. mutate_json
// strips them before storing the text in the tree.
constexpr std::string_view kDeepMark = "\"@@DEEP@@\"";
constexpr std::string_view kDupMark = "\"@@DUP@@\"";

// Cuts at the first newline only, so "a\nb\nc" gives "a" and "b\nc". Without a newline the whole
// input is the header and the body is empty.
std::pair<std::string, std::string> split(const std::string& input) {
  auto nl = input.find('\n');
  if (nl == std::string::npos) return {input, {}};
  return {input.substr(0, nl), input.substr(nl + 1)};
}

// Measures the depth on the text first, so a tree that is too deep is not built. Too deep and
// malformed give the same discarded value, since the last argument turns parse exceptions off;
// callers must test is_discarded before using the result.
J parse_shallow(const std::string& text) {
  if (json_text_depth(text) > kTreeDepthLimit) return J(J::value_t::discarded);
  return J::parse(text, nullptr, false);
}

// String edits can cut a multi-byte character in half. The replace handler writes U+FFFD for such
// bytes, where the default handler would throw.
std::string dump(const J& j) { return j.dump(-1, ' ', false, J::error_handler_t::replace); }

// Points into a tree owned by the caller. Adding or erasing members of a container can move its
// children, so a slot must not be used after its parent has changed. The root has a null parent.
struct Slot {
  J* node;
  J* parent;
};

// Walks with its own stack instead of recursion. The last child pushed is visited first, so [1,2]
// yields the array, then 2, then 1. The root is stored before the limit can stop the loop, so the
// result has at least one slot.
std::vector<Slot> collect(J& root) {
  std::vector<Slot> out;
  std::vector<Slot> stack{{&root, nullptr}};
  while (!stack.empty() && out.size() < kNodeLimit) {
    Slot s = stack.back();
    stack.pop_back();
    out.push_back(s);
    if (s.node->is_object())
      for (auto& [k, v] : s.node->items()) stack.push_back({&v, s.node});
    else if (s.node->is_array())
      for (auto& v : *s.node) stack.push_back({&v, s.node});
  }
  return out;
}

const std::vector<J>& boundary_numbers() {
  static const std::vector<J> numbers = [] {
    std::vector<J> v;
    // Mostly values on both sides of a width limit, such as 255 and 256 or 2147483647 and
    // 2147483648. 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold
    // exactly.
    for (std::int64_t i : {0LL, 1LL, -1LL, 2LL, 3LL, 4LL, 29LL, 30LL, 31LL, 127LL, 128LL, 255LL, 256LL, 499LL, 500LL,
                           501LL, 1000LL, 4096LL, 32767LL, 32768LL, 65535LL, 65536LL, 70000LL, 2147483647LL,
                           2147483648LL, -2147483648LL, -2147483649LL, 4294967295LL, 4294967296LL,
                           9007199254740993LL})
      v.emplace_back(i);
    v.emplace_back(std::numeric_limits<std::int64_t>::max());
    v.emplace_back(std::numeric_limits<std::int64_t>::min());
    // Does not fit a signed 64-bit integer, so it is stored as the library's unsigned kind.
    v.emplace_back(std::numeric_limits<std::uint64_t>::max());
    for (double d : {0.0, -0.0, 0.5, 1.5, -2.5, 0.1, 1e-300, 1e300, 3.4028235e38, 3.5e38, 1.7976931348623157e308,
                     -1.7976931348623157e308, 4.9e-324, 65535.0, 65535.5, 1e20, -1e20})
      v.emplace_back(d);
    return v;
  }();
  return numbers;
}

const std::vector<std::string>& special_strings() {
  // The string with a NUL inside needs its explicit length; built from the literal alone it would
  // end at "a".
  static const std::vector<std::string> strings = {
      "", " ", "\t", "\n", "\r\n", "null", "true", "0", "-1", "65535", "70000", "1e999", "NaN", "x",
      "\xc3\xa9",                  // é
      "\xe6\x97\xa5\xe6\x9c\xac",  // CJK
      "\xf0\x9f\x98\x80",          // emoji
      "\xe2\x80\x8b",              // zero-width space
      "\xe2\x80\xae",              // right-to-left override
      "\xef\xbb\xbf",              // byte-order mark
      std::string("a\0b", 3),      // NUL inside
      "e\xcc\x81",                 // combining accent
      "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xef\xbf\xbd",
      "C:\\Windows\\system32", "~/x", "$HOME", "%s%n", "'; --", "<script>alert(1)</script>",
      "https://account.velm.example/", "http://127.0.0.1:1/", "file:///etc/passwd", "javascript:alert(1)",
      "drelvaunt://localhost/index.html",
  };
  return strings;
}

// Pieces that mean something to a JSON reader, and bytes that are not UTF-8.
const std::vector<std::string>& text_tokens() {
  static const std::vector<std::string> tokens = {
      "{", "}", "[", "]", ",", ":", "\"", "\\", " ", "\\u0000", "\\ud800", "\\udc00", "\\ud83d\\ude00", "\\uFFFF",
      "\\x", "\\", "1e999", "-1e999", "1e-999", "-0", "0.0", "18446744073709551616", "-9223372036854775809",
      "123456789012345678901234567890", "00", "01", "1.", ".5", "+1", "null", "true", "false", "NaN", "Infinity",
      "\xff", "\xfe", "\xc0\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "\xe2\x82", "\x80",
      std::string(1, '\0'), "\x01", "\x7f", "\xef\xbb\xbf", "\xe2\x80\xae", "/*", "*/", "//",
      "\"t\":\"fuzz-bridge-token\",", "\"cmd\":\"platform\",", "\"args\":{},", "\"args\":null,",
  };
  return tokens;
}

// Lengths in bytes. random_string caps them at a quarter of max_size_, so the larger ones appear
// only when that limit allows.
constexpr std::size_t kLongLengths[] = {64, 255, 256, 1024, 4097, 65536, 300000};
// Apart from 32, these exceed kTreeDepthLimit, so a body that really gets such nesting is
// afterwards open to text edits only.
constexpr std::size_t kDepths[] = {32, 128, 255, 256, 257, 512, 1000, 1024, 1025, 4096, 20000, 100000};

}  // namespace

// Counts open brackets in one flat pass, so the depth of the text costs no call stack. Brackets
// inside strings do not count: [{"a":"[["}] has depth 2. The text need not be valid; a closing
// bracket at depth zero is ignored, and the kinds of brackets are not matched.
std::size_t json_text_depth(const std::string& text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escape = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth) --depth;
  }
  return deepest;
}

// Holds no state. As a nested struct its functions may use Mutator's own members through the
// reference they are given, such as rng_ and the pools.
struct Mutator::Impl {
  // depth is the nesting still allowed. At 0 the draw covers cases 0 to 5, which are scalars, and
  // that ends the recursion. Containers get at most four entries, so depth 2 builds at most 4 + 16
  // values below the top one.
  static J random_value(Mutator& m, int depth) {
    switch (m.below(depth > 0 ? 9 : 6)) {
      case 0: return nullptr;
      case 1: return m.chance(50);
      case 2: return boundary_numbers()[m.below(boundary_numbers().size())];
      case 3:
        switch (m.below(3)) {
          case 0: return static_cast<std::int64_t>(m.rng_());
          case 1: return static_cast<std::uint64_t>(m.rng_());
          default: return std::uniform_real_distribution<double>(-1e6, 1e6)(m.rng_);
        }
      case 4:
      case 5: return m.random_string();
      case 6:
      case 7: {
        J a = J::array();
        for (std::size_t n = m.below(5); n; --n) a.push_back(random_value(m, depth - 1));
        return a;
      }
      default: {
        J o = J::object();
        // Picking the same key twice overwrites the earlier value, so the object may end up with
        // fewer than n members.
        for (std::size_t n = m.below(5); n; --n) o[m.pick(m.keys_)] = random_value(m, depth - 1);
        return o;
      }
    }
  }

  static std::string tweak_string(Mutator& m, std::string s) {
    switch (m.below(6)) {
      case 0: return s + m.pick(special_strings());
      case 1: return m.pick(special_strings()) + s;
      // below gives at most size - 1, so a non-empty string gets shorter by at least one byte and
      // may become empty.
      case 2: return s.empty() ? s : s.substr(0, m.below(s.size()));
      case 3: {
        std::string out;
        const std::size_t times = 2 + m.below(64);
        // The size is checked before each copy, so the result can pass the cap by part of one
        // copy: with a cap of 100 and 60 bytes in s it stops at 120.
        for (std::size_t i = 0; i < times && out.size() < m.max_size_ / 4; ++i) out += s.empty() ? "a" : s;
        return out;
      }
      case 4: {
        // Upper or lower case one ASCII letter: names and modes are compared exactly.
        for (std::size_t tries = 0; tries < 8 && !s.empty(); ++tries) {
          char& c = s[m.below(s.size())];
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
          else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
          else continue;
          // Ends the search after one changed letter; the continue above it spends a try on a
          // character that is not a letter. After eight misses the string comes back unchanged.
          break;
        }
        return s;
      }
      default: return s + "/" + m.pick(m.strings_);
    }
  }

  // Expects n to be a number. Floats and integers are handled apart, so that large integers do not
  // lose digits by passing through a double.
  static J tweak_number(Mutator& m, const J& n) {
    if (n.is_number_float()) {
      const double d = n.get<double>();
      switch (m.below(4)) {
        case 0: return -d;
        // A large value can overflow to infinity, as 1e300 does, and the library writes non-finite
        // numbers as null.
        case 1: return d * 1e10;
        case 2: return std::trunc(std::clamp(d, -9.2e18, 9.2e18));
        default: return d + 0.5;
      }
    }
    // Wrapping arithmetic: the boundaries are where the interesting values are.
    const std::uint64_t u = n.is_number_unsigned() ? n.get<std::uint64_t>() : static_cast<std::uint64_t>(n.get<std::int64_t>());
    switch (m.below(5)) {
      case 0: return static_cast<std::int64_t>(u + 1);
      case 1: return static_cast<std::int64_t>(u - 1);
      case 2: return static_cast<std::int64_t>(0 - u);
      case 3: return static_cast<double>(static_cast<std::int64_t>(u)) + 0.25;
      // Stays unsigned, so -1 shifted by one comes out as 18446744073709551614.
      default: return u << m.below(16);
    }
  }

  // Keeps the content related while changing its JSON type: 5 may become "5" or true, and the
  // string "12" becomes the number 12. A string that does not parse to another type is wrapped in
  // an array or replaced by its length in bytes.
  static J swap_type(Mutator& m, const J& v) {
    if (v.is_number()) return m.chance(50) ? J(v.dump()) : J(v.get<double>() != 0);
    if (v.is_string()) {
      // A string may hold deeply nested text; parsed whole it would be too deep to write back.
      J parsed = parse_shallow(v.get<std::string>());
      if (!parsed.is_discarded() && !parsed.is_string()) return parsed;
      return m.chance(50) ? J(J::array({v})) : J(v.get<std::string>().size());
    }
    if (v.is_boolean()) return m.chance(50) ? J(v.get<bool>() ? "true" : "false") : J(v.get<bool>() ? 1 : 0);
    if (v.is_null()) return m.chance(50) ? J("") : J(J::object());
    if (v.is_array()) return v.empty() ? J(J::object()) : v.front();
    return J::array({v});
  }

  // An object with one key renamed in place, keeping the order of the others.
  static J rename_key(Mutator& m, const J& object) {
    // Callers pass a non-empty object; an empty one would come back empty.
    const std::size_t which = m.below(object.size());
    J out = J::object();
    std::size_t i = 0;
    for (auto& [k, v] : object.items()) {
      std::string key = k;
      if (i++ == which) key = m.chance(50) ? m.pick(m.keys_) : tweak_string(m, key);
      // If the new name collides with another key, the member that comes first wins and the later
      // one is dropped: renaming b to a in {"a":1,"b":2} leaves {"a":1}.
      if (!out.contains(key)) out[key] = v;
    }
    return out;
  }

  // Builds balanced nesting as text, without a tree. room is a budget in bytes: with 100 left,
  // arrays get at most 50 levels. The innermost value is not counted, so the text can run a few
  // bytes over, and mutate makes the final cut. With no room left, only "null" or "1" remains.
  static std::string deep_text(Mutator& m, std::size_t room) {
    std::size_t depth = kDepths[m.below(std::size(kDepths))];
    const bool arrays = m.chance(60);
    const std::size_t per_level = arrays ? 2 : 7;
    depth = std::min(depth, room / per_level);
    std::string open = arrays ? "[" : "{\"a\":";
    std::string close = arrays ? "]" : "}";
    std::string out;
    out.reserve(depth * per_level + 4);
    for (std::size_t i = 0; i < depth; ++i) out += open;
    out += m.chance(50) ? "null" : "1";
    for (std::size_t i = 0; i < depth; ++i) out += close;
    return out;
  }
};

Mutator::Mutator(std::uint64_t seed, std::vector<std::string> headers, std::vector<std::string> strings,
                 std::size_t max_size)
    : rng_(seed), headers_(std::move(headers)), strings_(std::move(strings)), max_size_(max_size) {
  for (const char* k : {"t", "cmd", "args", "payload", "options", "id", "path"}) keys_.emplace_back(k);
  // Keeps the pool from being empty, so that picking from it yields real material even when the
  // caller supplied none.
  if (strings_.empty()) strings_.emplace_back("x");
  if (headers_.empty()) headers_.emplace_back("command platform");
}

// Uniform over 0 to n - 1. For n = 0 it returns 0 because the distribution would get an invalid
// range, so code that indexes with the result must rule out an empty container itself.
std::size_t Mutator::below(std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_) : 0; }

bool Mutator::chance(unsigned percent) { return below(100) < percent; }

// Returns a copy, so the caller may edit it without touching the pool.
std::string Mutator::pick(const std::vector<std::string>& from) { return from.empty() ? std::string() : from[below(from.size())]; }

// Out of ten draws, three take a pool string as it is, two a special string, one a key, one a long
// repeated string, and three a tweaked pool string.
std::string Mutator::random_string() {
  switch (below(10)) {
    case 0:
    case 1:
    case 2: return pick(strings_);
    case 3:
    case 4: return pick(special_strings());
    case 5: return pick(keys_);
    case 6: {
      std::size_t n = std::min(kLongLengths[below(std::size(kLongLengths))], max_size_ / 4);
      const std::string unit = pick({"a", "\xf0\x9f\x98\x80", "/", "../", "\\", "\"", "%00"});
      // Appends whole units only, so a multi-byte character is not cut: a limit of 255 with a
      // four-byte unit stops at 252.
      std::string out;
      while (out.size() + unit.size() <= n) out += unit;
      return out;
    }
    default: return Impl::tweak_string(*this, pick(strings_));
  }
}

// Adds the body's object keys and shorter strings to the pools, from which later mutations draw. A
// body that does not parse, or is too deep, adds nothing.
void Mutator::learn(const std::string& input) {
  auto [header, body] = split(input);
  J root = parse_shallow(body);
  if (root.is_discarded()) return;
  // The sets filter out duplicates; without them, repeated keys and strings would crowd the pools
  // and skew the picks.
  std::set<std::string> known_keys(keys_.begin(), keys_.end());
  std::set<std::string> known_strings(strings_.begin(), strings_.end());
  for (const Slot& s : collect(root)) {
    if (s.node->is_object())
      for (auto& [k, v] : s.node->items())
        if (known_keys.insert(k).second) keys_.push_back(k);
    // The length test comes first, so long strings are neither copied into the set nor added to
    // the pool.
    if (s.node->is_string() && s.node->get_ref<const std::string&>().size() < 512 &&
        known_strings.insert(s.node->get<std::string>()).second)
      strings_.push_back(s.node->get<std::string>());
  }
}

// Treats the header as a kind, a blank, a name and optional flags. About 35% of calls take a whole
// header from the pool and 25% alter the name; the rest drop the last word or append a flag.
std::string Mutator::mutate_header(const std::string& header) {
  const auto r = below(100);
  if (r < 35) return pick(headers_);
  auto blank = header.find(' ');
  std::string kind = header.substr(0, blank);
  std::string rest = blank == std::string::npos ? std::string() : header.substr(blank + 1);
  if (r < 60) {
    // A near miss of the name: names are matched whole, with case, without trimming.
    std::string name, flags;
    if (rest.starts_with('"')) {
      // Already quoted: take the name from the JSON string, keep what follows.
      auto close = rest.find('"', 1);
      while (close != std::string::npos && rest[close - 1] == '\\') close = rest.find('"', close + 1);
      auto decoded = close == std::string::npos ? J() : J::parse(rest.substr(0, close + 1), nullptr, false);
      // An unclosed quote gives a null value and bad JSON a discarded one. Neither is a string, so
      // both end here with a header from the pool.
      if (!decoded.is_string()) return pick(headers_);
      name = decoded.get<std::string>();
      flags = rest.substr(close + 1);
    } else {
      auto end = rest.find(' ');
      name = rest.substr(0, end);
      // flags keeps its leading blank, so the pieces can be joined again without adding one.
      flags = end == std::string::npos ? std::string() : rest.substr(end);
    }
    switch (below(5)) {
      case 0: name = Impl::tweak_string(*this, name); break;
      case 1: name += pick({" ", "\t", "_", "\xc2\xa0", "|", "|x"}); break;
      case 2:
        if (!name.empty()) name.erase(below(name.size()), 1);
        break;
      // Inserts one printable ASCII character, from blank to tilde, at any position including the
      // end.
      case 3: name.insert(below(name.size() + 1), 1, static_cast<char>(' ' + below(95))); break;
      default: name = name + name; break;
    }
    // A name with blanks or control bytes only survives the header as a JSON string.
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c != '"'; });
    return kind + " " + (plain ? name : dump(J(name))) + flags;
  }
  if (chance(30)) {
    // Turns "command platform window=main" into "command platform". A rest without a blank has
    // nothing to drop and goes on to the append below.
    auto last = rest.rfind(' ');
    if (last != std::string::npos) return kind + " " + rest.substr(0, last);
  }
  return header + pick({" window=main", " window=social-console", " window=ecosystem-sign-in", " window=mainx",
                        " nowindow", " bytes", " url=https://account.velm.example/", " url=drelvaunt://localhost/",
                        " url=drelvaunt://localhost.example/"});
}

// Changes one randomly chosen node and writes the whole tree back in compact form. False means the
// body was left untouched because it did not parse or was too deep, and mutate then edits it as
// text. True means it was rewritten, even if the chosen edit had no effect.
bool Mutator::mutate_json(std::string& body, const std::vector<std::string>& corpus) {
  J root = parse_shallow(body);
  if (root.is_discarded()) return false;
  std::vector<Slot> slots = collect(root);
  Slot s = slots[below(slots.size())];
  J& node = *s.node;
  std::string deep;  // text put in place of the deep mark after writing
  std::string dup_key;
  switch (below(13)) {
    case 0:
    case 1:
    case 2: node = Impl::random_value(*this, 2); break;
    case 3:
      if (node.is_object()) node[pick(keys_)] = Impl::random_value(*this, 1);
      else if (node.is_array()) node.insert(node.begin() + static_cast<std::ptrdiff_t>(below(node.size() + 1)), Impl::random_value(*this, 1));
      else node = Impl::random_value(*this, 1);
      break;
    case 4:
      if (s.parent && s.parent->is_object()) {
        // A slot knows its address but not its key or index, so the member is found by comparing
        // addresses. Erasing ends the search at once because it invalidates the iterator; node
        // must not be used after that either.
        for (auto it = s.parent->begin(); it != s.parent->end(); ++it)
          if (&*it == s.node) {
            s.parent->erase(it);
            break;
          }
      } else if (s.parent && s.parent->is_array()) {
        for (std::size_t i = 0; i < s.parent->size(); ++i)
          if (&(*s.parent)[i] == s.node) {
            s.parent->erase(i);
            break;
          }
      } else {
        // The root has no parent to be erased from, so it is replaced by an empty object.
        node = J::object();
      }
      break;
    case 5:
      if (node.is_object() && !node.empty()) node = Impl::rename_key(*this, node);
      else node = Impl::swap_type(*this, node);
      break;
    case 6: {
      // Moves the value out first, so that node can be overwritten by a container that holds its
      // old content.
      J inner = std::move(node);
      node = chance(50) ? J::array({std::move(inner)}) : J{{pick(keys_), std::move(inner)}};
      break;
    }
    case 7: {
      // A piece of another input in this place.
      if (corpus.empty()) break;
      J donor = parse_shallow(split(corpus[below(corpus.size())]).second);
      if (donor.is_discarded()) break;
      auto donor_slots = collect(donor);
      // Copies the piece, since the donor tree is destroyed at the end of this block. Grafting can
      // push the depth past the limit, in which case later rounds edit the body as text.
      node = *donor_slots[below(donor_slots.size())].node;
      break;
    }
    case 8: node = Impl::swap_type(*this, node); break;
    case 9:
      if (node.is_number()) node = Impl::tweak_number(*this, node);
      else if (node.is_string()) node = Impl::tweak_string(*this, node.get<std::string>());
      else node = Impl::random_value(*this, 0);
      break;
    case 10:
      // Only a mark goes into the tree. The nested text replaces it after writing, so dump does
      // not have to recurse through it.
      node = std::string(kDeepMark.substr(1, kDeepMark.size() - 2));
      deep = Impl::deep_text(*this, max_size_ > body.size() ? max_size_ - body.size() : 0);
      break;
    case 11:
      if (node.is_object() && !node.empty()) {
        // The same key twice: the strict reader must refuse it, and nothing may take either copy.
        auto it = node.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(below(node.size())));
        // Copied now because adding a member below may move the object's storage and invalidate
        // the iterator. The value is still read in time: the right side of the assignment is
        // evaluated before the left.
        dup_key = it.key();
        node[std::string(kDupMark.substr(1, kDupMark.size() - 2))] = chance(50) ? it.value() : Impl::random_value(*this, 1);
      } else if (node.is_array() && !node.empty()) {
        node.push_back(node[below(node.size())]);
      } else {
        node = Impl::random_value(*this, 2);
      }
      break;
    default:
      if (node.is_array() && node.size() > 1) std::reverse(node.begin(), node.end());
      else if (node.is_object() && node.size() > 1) node = Impl::rename_key(*this, node);
      else node = Impl::random_value(*this, 1);
      break;
  }
  body = dump(root);
  if (!deep.empty())
    if (auto at = body.find(kDeepMark); at != std::string::npos) body.replace(at, kDeepMark.size(), deep);
  // The tree cannot hold a key twice, so the second copy is renamed in the text:
  // {"t":1,"@@DUP@@":1} becomes {"t":1,"t":1}.
  if (!dup_key.empty())
    if (auto at = body.find(kDupMark); at != std::string::npos) body.replace(at, kDupMark.size(), dump(J(dup_key)));
  return true;
}

// Edits bytes without regard to JSON or UTF-8, so it also works on bodies that mutate_json
// refuses. Cases that need existing bytes or a corpus do nothing when there are none.
void Mutator::mutate_text(std::string& body, const std::vector<std::string>& corpus) {
  auto pos = [&] { return below(body.size() + 1); };
  switch (below(11)) {
    case 0:
      if (!body.empty()) {
        std::size_t at = below(body.size());
        // The length is at least 1 and stays within the body: at offset 8 of 10 bytes it is 1 or
        // 2.
        body.erase(at, 1 + below(std::min<std::size_t>(body.size() - at, 32)));
      }
      break;
    case 1:
      if (!corpus.empty()) {
        const std::string other = split(corpus[below(corpus.size())]).second;
        if (!other.empty()) {
          std::size_t from = below(other.size());
          body.insert(pos(), other.substr(from, 1 + below(other.size() - from)));
        }
      }
      break;
    case 2:
      if (!body.empty()) {
        std::size_t at = below(body.size());
        std::string piece = body.substr(at, 1 + below(std::min<std::size_t>(body.size() - at, 64)));
        body.insert(pos(), piece);
      }
      break;
    case 3:
      // Flips one to four single bits; two flips can hit the same bit and cancel out.
      for (std::size_t n = 1 + below(4); n && !body.empty(); --n) body[below(body.size())] ^= static_cast<char>(1u << below(8));
      break;
    case 4:
      if (!body.empty()) body[below(body.size())] = static_cast<char>(below(256));
      break;
    case 5:
    case 6: body.insert(pos(), pick(text_tokens())); break;
    case 7: {
      std::string deep = Impl::deep_text(*this, max_size_ > body.size() ? max_size_ - body.size() : 0);
      if (chance(50)) body = deep;
      else body.insert(pos(), deep);
      break;
    }
    case 8: body.resize(below(body.size() + 1)); break;
    case 9: {
      // Splice: this input's start with another's end.
      if (corpus.empty()) break;
      const std::string other = split(corpus[below(corpus.size())]).second;
      body = body.substr(0, below(body.size() + 1)) + other.substr(below(other.size() + 1));
      break;
    }
    default: {
      // A number where there was one, in a form the reader may not take.
      for (std::size_t tries = 0; tries < 16 && !body.empty(); ++tries) {
        std::size_t at = below(body.size());
        if (body[at] < '0' || body[at] > '9') continue;
        std::size_t end = at;
        // Extends to the right only, so a hit on the 3 in 1234 keeps the leading 12, and putting
        // in 65536 gives 1265536.
        while (end < body.size() && ((body[end] >= '0' && body[end] <= '9') || body[end] == '.' || body[end] == 'e' || body[end] == '-'))
          ++end;
        body.replace(at, end - at, pick({"1e999", "18446744073709551616", "-9223372036854775809", "65536", "4294967296",
                                         "0.5", "-0", "1E2", "99999999999999999999999"}));
        break;
      }
      break;
    }
  }
}

// Five times in eight there is one round, otherwise two to four. A round edits the header in 8% of
// cases, tries the tree in 52% and edits text in the rest. Rounds build on each other, so a body
// broken by a text edit gets text edits until it parses again.
std::string Mutator::mutate(const std::string& input, const std::vector<std::string>& corpus) {
  auto [header, body] = split(input);
  std::size_t rounds = below(8) < 5 ? 1 : 2 + below(3);
  for (; rounds; --rounds) {
    const auto r = below(100);
    if (r < 8) header = mutate_header(header);
    else if (r < 60 && mutate_json(body, corpus)) continue;
    else mutate_text(body, corpus);
  }
  // A newline inside the header would move the border that split looks for and push part of the
  // header into the body.
  if (header.find('\n') != std::string::npos) header.resize(header.find('\n'));
  std::string out = header + "\n" + body;
  // A plain cut at the size limit, which may leave the JSON unfinished.
  if (out.size() > max_size_) out.resize(max_size_);
  return out;
}

}  // namespace qd::fuzz
