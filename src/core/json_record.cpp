/*
 * Turns JSON text into a tree of values, then takes typed fields out of such a tree. The parse
 * functions all go through one event-driven builder and differ in the tree type and in what they
 * do with a repeated key. The decoders each check one value's stored type and range, and
 * RecordReader looks a key up, hands the value to a decoder and adds the key to its message.
 * Failures come back as a failed Result whose text is built here or taken from the JSON library.
 */
#include "core/json_record.hpp"

#include <limits>
#include <set>
#include <vector>

namespace qd {

namespace {

// Builds the tree from the reader's events without recursion, and stops the read at the first
// value nested deeper than kMaxJsonDepth: a page can send text nested a hundred thousand deep,
// and every recursive walk over such a tree (copy, dump, compare) would run out of stack. The
// read stops there too, so a line of four million brackets costs no more than its first 512.
template <class Json>
class StrictBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  explicit StrictBuilder(const std::function<void(const std::string&)>* top_key = nullptr) : top_key_(top_key) {}

  Json root;
  std::string duplicate;
  std::optional<std::string> error;

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(Json(v)); }
  bool string(string_t& v) { return add(Json(std::move(v))); }
  // JSON text has no binary values; the library's event interface requires the handler all the
  // same.
  bool binary(binary_t& v) { return add(Json(binary_t(std::move(v)))); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Runs before the value's own events. A repeat does not stop the read: operator[] finds the
  // existing member and the next value overwrites it whole, so {"a":{"b":1},"a":{"c":2}} leaves a
  // as {"c":2}.
  bool key(string_t& k) {
    // With one container open, an object's key belongs to the top-level object; keys of an object
    // inside a top-level array come at depth two and are not shown.
    if (top_key_ && stack_.size() == 1 && *top_key_) (*top_key_)(k);
    if (!keys_.back().insert(k).second && duplicate.empty()) duplicate = k;
    slot_ = &(*stack_.back())[k];
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

 private:
  bool add(Json&& v) {
    place(std::move(v));
    return true;
  }
  // Stores a value as the root, as the next array element or in the member named last, and returns
  // its address in the tree so that open() can fill a container where it lies.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool open(json::value_t kind) {
    // The stack holds the containers still open: the 512th level opens with 511 on it, and the
    // 513th is refused before it is placed.
    if (stack_.size() >= kMaxJsonDepth) {
      error = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    stack_.push_back(place(Json(kind)));
    if (kind == json::value_t::object) keys_.emplace_back();
    return true;
  }

  const std::function<void(const std::string&)>* top_key_;
  // Open containers, outermost first. A container grows only while it is last here, when no
  // pointer to one of its children is in use, so a reallocation on growth leaves these pointers
  // valid.
  std::vector<Json*> stack_;
  // One set for each open object and none for arrays, hence the pop in end_object alone.
  std::vector<std::set<std::string>> keys_;
  // Where the next member value goes. Stale once a nested object has closed, but the next key sets
  // it again before it is used.
  Json* slot_ = nullptr;
};

// A null top_key selects the duplicate check; a pointer to an empty function turns it off without
// reporting keys. Syntax and depth errors are tested first, so they win over a duplicate found
// earlier in the text.
template <class Json>
Result<Json> parse_with(std::string_view text, const std::function<void(const std::string&)>* top_key) {
  StrictBuilder<Json> builder(top_key);
  const bool complete = Json::sax_parse(text.begin(), text.end(), &builder);
  if (builder.error) return fail(*builder.error);
  if (!complete) return fail("invalid JSON");
  if (!top_key && !builder.duplicate.empty()) return fail("duplicate key `" + builder.duplicate + "`");
  return std::move(builder.root);
}

}  // namespace

Result<json> parse_json_strict(std::string_view text) { return parse_with<json>(text, nullptr); }

Result<ordered_json> parse_ordered_json_strict(std::string_view text) { return parse_with<ordered_json>(text, nullptr); }

// The callback runs during the read, so it may already have seen keys of a text that then fails,
// and it sees a repeated key each time.
Result<json> parse_json_bounded(std::string_view text, const std::function<void(const std::string&)>& top_key) {
  return parse_with<json>(text, &top_key);
}

namespace {
// Empty on purpose: its address is not null, which lifts the duplicate check, and key() tests it
// before calling.
const std::function<void(const std::string&)> kIgnoreKeys;
}  // namespace

Result<json> parse_json_bounded(std::string_view text) { return parse_with<json>(text, &kIgnoreKeys); }

Result<ordered_json> parse_ordered_json_bounded(std::string_view text) {
  return parse_with<ordered_json>(text, &kIgnoreKeys);
}

std::string describe_json_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::object: return "map";
    case json::value_t::array: return "sequence";
    default: return "value";
  }
}

namespace {
// For the wrong kind of JSON value; invalid_value is for an integer outside the wanted range. As
// u16, "80" gives the first and 70000 the second.
std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}
std::string invalid_value(const json& v, std::string_view expected) {
  return "invalid value: " + describe_json_value(v) + ", expected " + std::string(expected);
}
}  // namespace

Result<std::string> decode_text(const json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> decode_bool(const json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// A parsed non-negative number is stored unsigned, one built in code may be stored signed.
bool nonnegative_integer(const json& v) {
  // The unsigned test must come first: read as int64, a stored 18446744073709551615 would turn
  // negative.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// -5 is an invalid value, while 5.0 is an invalid type, since a float is not converted even when
// it is whole.
Result<std::uint64_t> decode_uint(const json& v) {
  if (nonnegative_integer(v)) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return fail(invalid_value(v, "u64"));
  return fail(invalid_type(v, "u64"));
}

Result<std::uint16_t> decode_u16(const json& v) {
  if (!v.is_number_integer() || v.is_number_float()) return fail(invalid_type(v, "u16"));
  if (nonnegative_integer(v) && v.get<std::uint64_t>() <= std::numeric_limits<std::uint16_t>::max())
    return static_cast<std::uint16_t>(v.get<std::uint64_t>());
  return fail(invalid_value(v, "u16"));
}

Result<std::int64_t> decode_int(const json& v) {
  if (v.is_number_unsigned()) {
    // Compared as unsigned, before the cast could wrap: 9223372036854775807 passes and
    // 9223372036854775808 is refused.
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(invalid_value(v, "i64"));
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return fail(invalid_type(v, "i64"));
}

// Takes integers as well; beyond 2^53 they may be rounded, as 9007199254740993 becomes
// 9007199254740992.
Result<double> decode_number(const json& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}

// Only the name is copied. The object is held by reference and must outlive the reader and any
// pointer from find().
RecordReader::RecordReader(const json& object, std::string_view record_name)
    : object_(object), record_(record_name) {}

Result<void> RecordReader::check_object() const {
  if (!object_.is_object()) return fail(invalid_type(object_, "struct " + record_));
  return {};
}

// A null member counts as present here; find() treats it as absent.
const json* RecordReader::find_present(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

const json* RecordReader::find(std::string_view key) const {
  const json* v = find_present(key);
  return v && !v->is_null() ? v : nullptr;
}

// Explains a nullptr from find_present, which stands both for an absent key and for a value that
// is no object.
std::string RecordReader::missing(std::string_view key) const {
  if (!object_.is_object()) return invalid_type(object_, "struct " + record_);
  return "missing field `" + std::string(key) + "`";
}

// Each level appends its own key, so a path reads from the inside out: "... at `port` at
// `server`".
std::string RecordReader::nested(std::string_view key, const std::string& message) const {
  return message + " at `" + std::string(key) + "`";
}

// An explicit null reaches the decoder, so a required string set to null fails as an invalid type,
// not as a missing field.
template <class T>
Result<T> RecordReader::req(std::string_view key, Result<T> (*decode)(const json&)) const {
  const json* v = find_present(key);
  if (!v) return fail(missing(key));
  auto r = decode(*v);
  if (!r) return fail(nested(key, r.error()));
  return r;
}

template <class T>
Result<std::optional<T>> RecordReader::opt(std::string_view key, Result<T> (*decode)(const json&)) const {
  // Needed because find() also answers nullptr for a non-object, which would otherwise pass for an
  // absent field. Absent and null give an empty optional; a wrong type still fails.
  if (!object_.is_object()) return fail(missing(key));
  const json* v = find(key);
  if (!v) return std::optional<T>{};
  auto r = decode(*v);
  if (!r) return fail(nested(key, r.error()));
  return std::optional<T>(std::move(*r));
}

Result<std::string> RecordReader::text(std::string_view key) const { return req(key, decode_text); }
Result<std::optional<std::string>> RecordReader::opt_text(std::string_view key) const { return opt(key, decode_text); }
Result<bool> RecordReader::boolean(std::string_view key) const { return req(key, decode_bool); }
Result<std::optional<bool>> RecordReader::opt_boolean(std::string_view key) const { return opt(key, decode_bool); }
Result<std::uint64_t> RecordReader::uint(std::string_view key) const { return req(key, decode_uint); }
Result<std::optional<std::uint64_t>> RecordReader::opt_uint(std::string_view key) const { return opt(key, decode_uint); }
Result<std::int64_t> RecordReader::integer(std::string_view key) const { return req(key, decode_int); }
Result<std::optional<std::int64_t>> RecordReader::opt_integer(std::string_view key) const { return opt(key, decode_int); }
Result<double> RecordReader::number(std::string_view key) const { return req(key, decode_number); }
Result<std::optional<double>> RecordReader::opt_number(std::string_view key) const { return opt(key, decode_number); }

Result<json> RecordReader::any(std::string_view key) const {
  const json* v = find_present(key);
  if (!v) return fail(missing(key));
  return *v;
}

}  // namespace qd
