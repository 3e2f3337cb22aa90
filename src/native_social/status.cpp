/*
 * Reduces the stored device document to the fields the views show. social_status loads the
 * document and asks the host about the console window; summarize_device_state then picks values
 * out without changing the document. Absent values become null, false or an empty array.
 */
#include "native_social/status.hpp"

#include "core/json_member.hpp"
#include "native_social/device_state.hpp"

namespace qd::social {

namespace {

// json and ordered_json are different types, so the value is carried over as text; nested objects
// arrive with their keys in ascending order.
ordered_json copy(const json& value) { return ordered_json::parse(value.dump()); }

ordered_json account_of(const json& binding) {
  ordered_json out = ordered_json::object();
  for (const char* key : {"account_id", "platform", "identity", "display_name"})
    out[key] = copy(member_or_null(binding, key));
  return out;
}

// Platform and caption come from the nested payload, the rest from the publication itself, where
// url is post_url and message is result.
ordered_json receipt_of(const json& publication) {
  const json& payload = member_or_null(publication, "payload");
  ordered_json out = ordered_json::object();
  out["id"] = copy(member_or_null(publication, "id"));
  out["status"] = copy(member_or_null(publication, "status"));
  out["platform"] = copy(member_or_null(payload, "platform"));
  out["caption"] = copy(member_or_null(payload, "caption"));
  out["url"] = copy(member_or_null(publication, "post_url"));
  out["message"] = copy(member_or_null(publication, "result"));
  return out;
}

}  // namespace

ordered_json summarize_device_state(const json& document, bool running) {
  ordered_json accounts = ordered_json::array();
  // json objects iterate in ascending key order.
  if (const json& bindings = member_or_null(document, "bindings"); bindings.is_object())
    for (const auto& [key, binding] : bindings.items()) accounts.push_back(account_of(binding));

  // Stored order is kept: of 60 publications, indexes 0 to 49 are taken.
  ordered_json history = ordered_json::array();
  if (const json& list = member_or_null(document, "publicationHistory"); list.is_array())
    for (std::size_t i = 0; i < list.size() && i < max_status_history; ++i) history.push_back(receipt_of(list[i]));

  const json& schedule = member_or_null(document, "scheduleEnabled");
  ordered_json out = ordered_json::object();
  out["accounts"] = std::move(accounts);
  out["active"] = copy(member_or_null(member_or_null(document, "activePublication"), "phase"));
  // The type is tested first because get<bool> throws on anything but a boolean; a stored 1 or
  // "true" gives false.
  out["enabled"] = schedule.is_boolean() && schedule.get<bool>();
  out["history"] = std::move(history);
  out["paired"] = !member_or_null(document, "pairing").is_null();
  out["running"] = running;
  out["supported"] = false;
  out["worker"] = copy(member_or_null(document, "workerStatus"));
  return out;
}

Result<ordered_json> social_status(AppHost& host) {
  TRY(json document, load_device_state());
  // Asked with every activity poll: the console's state is read without a wait on the GTK thread.
  return summarize_device_state(document, host.window_open_now(console_window_label));
}

}  // namespace qd::social
