#pragma once
// Looking up one member of a value that need not be an object, for readers that pass over a
// missing or mistyped member (a provider's reply, the release manifest, the console's messages)
// instead of refusing the whole record the way RecordReader does.
#include <string>
#include <string_view>

#include "core/json_record.hpp"

namespace qd {

// The member, or nullptr when the value is no object or has no member of that name.
inline const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The member when it is a string, else nullptr.
inline const std::string* text_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// The member, or a null value standing in for a missing one, for chains of look-ups.
inline const json& member_or_null(const json& value, std::string_view key) {
  static const json null;
  const json* m = member(value, key);
  return m ? *m : null;
}

}  // namespace qd
