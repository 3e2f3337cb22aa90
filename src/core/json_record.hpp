#pragma once
// The one strict reader for JSON records and command arguments: a missing key, a value of the
// wrong type and a key given twice are refused with a message that names the key.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace qd {

using json = nlohmann::json;
// Keys kept in the order they were written, for records whose documented key order matters.
using ordered_json = nlohmann::ordered_json;

// How deep arrays and objects may nest in text that parse_json_strict accepts.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses text as JSON; refuses a key that appears twice in one object, and text nested deeper
// than kMaxJsonDepth before any of the deeper part is built. Every text that comes from outside
// the process (a reply, a file, a stream line, a page's argument) is read through one of these.
Result<json> parse_json_strict(std::string_view text);
// The same, keeping the keys of each object in the order they were written.
Result<ordered_json> parse_ordered_json_strict(std::string_view text);

// The same depth limit for a record whose reader has a duplicate rule of its own: each key of the
// top-level object is shown to `top_key` as it is read, and nothing is refused for a key given
// twice (the later value replaces the earlier one).
Result<json> parse_json_bounded(std::string_view text, const std::function<void(const std::string&)>& top_key);
// The depth limit alone, for files that other programs and hands write, where a key given twice
// has always meant its later value.
Result<json> parse_json_bounded(std::string_view text);
Result<ordered_json> parse_ordered_json_bounded(std::string_view text);

// Descriptions of a value that does not decode into the wanted type. They read as
// "invalid type: string \"x\", expected u16" so that the invalid-args text stays informative.
std::string describe_json_value(const json& v);
Result<std::string> decode_text(const json& v);
Result<bool> decode_bool(const json& v);
Result<std::uint16_t> decode_u16(const json& v);
Result<std::uint64_t> decode_uint(const json& v);
Result<std::int64_t> decode_int(const json& v);
Result<double> decode_number(const json& v);

// Each element of a JSON array through `decode` (a callable taking the element and answering a
// Result). A value that is no array is refused as "invalid type: …, expected a sequence". With a
// key, the failure says where: " at `key`" for the array itself, " at `key[i]`" for an element;
// without one, an element's failure is passed on as it is.
template <class T, class Decode>
Result<std::vector<T>> decode_array(const json& value, Decode&& decode, std::string_view key = {}) {
  const auto placed = [&](std::string message, std::string_view where) {
    if (!key.empty()) message += " at `" + std::string(key) + std::string(where) + "`";
    return message;
  };
  if (!value.is_array()) return fail(placed("invalid type: " + describe_json_value(value) + ", expected a sequence", ""));
  std::vector<T> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    Result<T> item = decode(value[i]);
    if (!item) return fail(placed(std::move(item).error(), "[" + std::to_string(i) + "]"));
    out.push_back(std::move(*item));
  }
  return out;
}

// Reads the fields of one JSON object. Every failure message names the record and the key.
class RecordReader {
 public:
  RecordReader(const json& object, std::string_view record_name);

  // Fails when the value is not an object at all.
  Result<void> check_object() const;

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  Result<std::uint64_t> uint(std::string_view key) const;
  Result<std::optional<std::uint64_t>> opt_uint(std::string_view key) const;
  Result<std::int64_t> integer(std::string_view key) const;
  Result<std::optional<std::int64_t>> opt_integer(std::string_view key) const;
  Result<double> number(std::string_view key) const;
  Result<std::optional<double>> opt_number(std::string_view key) const;
  // The raw value of a key that must be present (any JSON type, null included).
  Result<json> any(std::string_view key) const;
  // A present, non-null value or nothing.
  const json* find(std::string_view key) const;

  template <class T>
  Result<T> record(std::string_view key, const std::function<Result<T>(const json&)>& decode) const {
    const json* v = find_present(key);
    if (!v) return fail(missing(key));
    auto r = decode(*v);
    if (!r) return fail(nested(key, r.error()));
    return r;
  }

  std::string missing(std::string_view key) const;
  std::string nested(std::string_view key, const std::string& message) const;

 private:
  const json* find_present(std::string_view key) const;
  template <class T>
  Result<T> req(std::string_view key, Result<T> (*decode)(const json&)) const;
  template <class T>
  Result<std::optional<T>> opt(std::string_view key, Result<T> (*decode)(const json&)) const;

  const json& object_;
  std::string record_;
};

}  // namespace qd
