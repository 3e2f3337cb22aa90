/*
 * Turns the media records into JSON and back. The reader of a record first passes its value
 * through object_form, so an object and an array of values are read by the same code, and then
 * takes the fields by key, failing at the first one that does not fit. The key tables fix what
 * each array position means, and the writers put out the same keys in the same order. Both texts
 * of a job start from job_without_result, whose trailing null gives way to the stored result.
 */
#include "media_byok/records.hpp"

#include <array>
#include <span>

#include "core/uuid.hpp"

namespace qd::media {

namespace {

// The position of a key in these tables is its place in the array form, so reordering or inserting
// one changes how such arrays are read. A new field also needs its line in the reader and the
// writer, which spell the keys out themselves.
constexpr std::array<const char*, 6> request_keys{"id", "profileId", "kind", "model", "prompt", "options"};
constexpr std::array<const char*, 4> profile_keys{"id", "label", "provider", "baseUrl"};
constexpr std::array<const char*, 9> job_keys{"request", "workspace", "status",  "providerId", "pollUrl",
                                              "resultUrl", "files",   "message", "result"};
constexpr std::array<const char*, 5> receipt_keys{"id", "status", "provider", "files", "message"};

// The record as an object: an object stays as it is, an array of values is given the keys in
// order. An array with more values than the record has keys is no such record.
Result<const json*> object_form(const json& value, std::span<const char* const> keys, std::string_view record,
                                json& storage) {
  // The pointer returned leads into value or into storage, so both must outlive its use; callers
  // therefore keep storage beside it.
  if (value.is_object()) return &value;
  if (!value.is_array()) return fail("invalid type: " + describe_json_value(value) + ", expected struct " +
                                     std::string(record));
  if (value.size() > keys.size())
    return fail("invalid length " + std::to_string(value.size()) + ", expected struct " + std::string(record) +
                " with " + std::to_string(keys.size()) + " elements");
  storage = json::object();
  // A shorter array leaves the last keys out: ["a", "b"] read as a Profile becomes an object with
  // id "a" and label "b", without provider and baseUrl.
  for (std::size_t i = 0; i < value.size(); ++i) storage[keys[i]] = value[i];
  return &storage;
}

Result<std::vector<std::string>> read_text_list(const json& v) {
  if (!v.is_array()) return fail("invalid type: " + describe_json_value(v) + ", expected a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    TRY(std::string text, decode_text(item));
    out.push_back(std::move(text));
  }
  return out;
}

ordered_json opt_json(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

ordered_json text_list(const std::vector<std::string>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& f : items) out.push_back(f);
  return out;
}

}  // namespace

Result<void> check_uuid_id(std::string_view id) {
  // The canonical form is the only one of 36 characters with hyphens at fixed places; every
  // digit must be lower-case hexadecimal.
  if (id.size() != 36 || !parse_uuid(id)) return fail(std::string(invalid_id_message));
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return fail(std::string(invalid_id_message));
  }
  return {};
}

Result<Request> read_request(const json& value) {
  json storage;
  TRY(const json* obj, object_form(value, request_keys, "Request", storage));
  // Of the readers here, only this one looks for unknown keys itself. The array form passes, since
  // object_form took its keys from the same table.
  for (const auto& [key, _] : obj->items()) {
    bool known = false;
    for (const char* k : request_keys) known = known || key == k;
    if (!known)
      return fail("unknown field `" + key + "`, expected one of `id`, `profileId`, `kind`, `model`, `prompt`, `options`");
  }
  RecordReader r(*obj, "Request");
  Request out;
  TRY(out.id, r.text("id"));
  TRY(out.profile_id, r.text("profileId"));
  TRY(out.kind, r.text("kind"));
  TRY(out.model, r.text("model"));
  TRY(out.prompt, r.text("prompt"));
  // Options may be JSON of any kind and are not checked here; without the key, the empty object
  // that Request starts with stays.
  if (auto it = obj->find("options"); it != obj->end()) out.options = *it;
  return out;
}

Result<Profile> read_profile(const json& value) {
  json storage;
  TRY(const json* obj, object_form(value, profile_keys, "Profile", storage));
  RecordReader r(*obj, "Profile");
  Profile out;
  TRY(out.id, r.text("id"));
  TRY(out.label, r.text("label"));
  TRY(out.provider, r.text("provider"));
  TRY(out.base_url, r.text("baseUrl"));
  return out;
}

Result<std::vector<Profile>> read_profiles(const json& value) {
  if (!value.is_array()) return fail("invalid type: " + describe_json_value(value) + ", expected a sequence");
  std::vector<Profile> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    // One profile that cannot be read fails the whole list.
    TRY(Profile p, read_profile(item));
    out.push_back(std::move(p));
  }
  return out;
}

Result<Job> read_job(const json& value) {
  json storage;
  TRY(const json* obj, object_form(value, job_keys, "Job", storage));
  RecordReader r(*obj, "Job");
  Job out;
  TRY(out.request, r.record<Request>("request", read_request));
  TRY(out.workspace, r.text("workspace"));
  TRY(out.status, r.text("status"));
  TRY(out.provider_id, r.opt_text("providerId"));
  TRY(out.poll_url, r.opt_text("pollUrl"));
  TRY(out.result_url, r.opt_text("resultUrl"));
  TRY(out.files, r.record<std::vector<std::string>>("files", read_text_list));
  TRY(out.message, r.opt_text("message"));
  // The result is taken as it stands, whatever its shape; without one, out.result stays empty and
  // is written back as null.
  if (const json* result = r.find("result")) out.result = *result;
  return out;
}

Result<MediaResultReceipt> read_result_receipt(const json& value) {
  json storage;
  TRY(const json* obj, object_form(value, receipt_keys, "MediaResultReceipt", storage));
  RecordReader r(*obj, "MediaResultReceipt");
  MediaResultReceipt out;
  TRY(out.id, r.text("id"));
  TRY(out.status, r.text("status"));
  TRY(out.provider, r.opt_text("provider"));
  TRY(out.files, r.record<std::vector<std::string>>("files", read_text_list));
  TRY(out.message, r.opt_text("message"));
  return out;
}

ordered_json write_request(const Request& r) {
  ordered_json out = ordered_json::object();
  out["id"] = r.id;
  out["profileId"] = r.profile_id;
  out["kind"] = r.kind;
  out["model"] = r.model;
  out["prompt"] = r.prompt;
  out["options"] = ordered_json(r.options);
  return out;
}

ordered_json write_profile(const Profile& p) {
  ordered_json out = ordered_json::object();
  out["id"] = p.id;
  out["label"] = p.label;
  out["provider"] = p.provider;
  out["baseUrl"] = p.base_url;
  return out;
}

namespace {

// Every key of the receipt in order, "result" last and null.
ordered_json job_without_result(const Job& j) {
  ordered_json out = ordered_json::object();
  out["request"] = write_request(j.request);
  out["workspace"] = j.workspace;
  out["status"] = j.status;
  out["providerId"] = opt_json(j.provider_id);
  out["pollUrl"] = opt_json(j.poll_url);
  out["resultUrl"] = opt_json(j.result_url);
  out["files"] = text_list(j.files);
  out["message"] = opt_json(j.message);
  // Holds the last place for both users: write_job replaces the value without moving the key, and
  // job_file_text cuts this null off the end of the text.
  out["result"] = nullptr;
  return out;
}

}  // namespace

ordered_json write_job(const Job& j) {
  ordered_json out = job_without_result(j);
  if (j.result) out["result"] = ordered_json(*j.result);
  return out;
}

ordered_json write_result_receipt(const MediaResultReceipt& r) {
  ordered_json out = ordered_json::object();
  out["id"] = r.id;
  out["status"] = r.status;
  out["provider"] = opt_json(r.provider);
  out["files"] = text_list(r.files);
  out["message"] = opt_json(r.message);
  return out;
}

// The initializers go by position and must follow the member order of MediaResultReceipt. Its
// provider takes the job's provider_id; the workspace and the result are not passed on.
MediaResultReceipt receipt_of(const Job& job) {
  return MediaResultReceipt{job.request.id, job.status, job.provider_id, job.files, job.message};
}

Result<std::string> pretty_file_text(const ordered_json& value) {
  try {
    // dump throws on text that is not UTF-8, and the catch turns that exception into a failed
    // Result.
    return value.dump(2);
  } catch (const nlohmann::json::exception&) {
    return fail(std::string(encode_failed_message));
  }
}

Result<std::string> job_file_text(const Job& job) {
  try {
    std::string text = job_without_result(job).dump();
    if (!job.result) return text;
    static constexpr std::string_view null_end = "null}";
    // The compact text ends in null} because result is the last key and still null. Cutting these
    // 5 characters leaves "result": at the end, and a result of {"a":1} makes it "result":{"a":1}}
    // with the closing brace put back. Indented text would have a line break before the brace, and
    // a key added after result would make the cut remove the wrong characters.
    text.resize(text.size() - null_end.size());
    text += job.result->dump();
    text += '}';
    return text;
  } catch (const nlohmann::json::exception&) {
    return fail(std::string(encode_failed_message));
  }
}

}  // namespace qd::media
