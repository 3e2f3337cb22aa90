#pragma once
// The media records as the store keeps them: a request, a connection, a job receipt and the
// receipt copy inside the project. Readers are strict and also take the array-of-values form
// (values in key order); writers always produce the object form with every key, in order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"
#include "core/result.hpp"

namespace qd::media {

inline constexpr std::string_view invalid_id_message = "Invalid request or connection ID";
inline constexpr std::string_view encode_failed_message = "Could not encode media settings";

// Only the canonical text of a UUID (lower case, hyphenated, 36 characters): ids name files, so
// two spellings of one id must never name two files.
Result<void> check_uuid_id(std::string_view id);

struct Request {
  std::string id;
  std::string profile_id;
  std::string kind;
  std::string model;
  std::string prompt;
  json options = json::object();
  bool operator==(const Request&) const = default;
};

struct Profile {
  std::string id;
  std::string label;
  std::string provider;
  std::string base_url;
  bool operator==(const Profile&) const = default;
};

struct Job {
  Request request;
  std::string workspace;
  std::string status;
  std::optional<std::string> provider_id;
  std::optional<std::string> poll_url;
  std::optional<std::string> result_url;
  std::vector<std::string> files;
  std::optional<std::string> message;
  std::optional<json> result;
  bool operator==(const Job&) const = default;
};

struct MediaResultReceipt {
  std::string id;
  std::string status;
  std::optional<std::string> provider;
  std::vector<std::string> files;
  std::optional<std::string> message;
  bool operator==(const MediaResultReceipt&) const = default;
};

// Failures name the key, as the strict reader's do.
Result<Request> read_request(const json& value);
Result<Profile> read_profile(const json& value);
Result<std::vector<Profile>> read_profiles(const json& value);
Result<Job> read_job(const json& value);
Result<MediaResultReceipt> read_result_receipt(const json& value);

ordered_json write_request(const Request& r);
ordered_json write_profile(const Profile& p);
ordered_json write_job(const Job& j);
ordered_json write_result_receipt(const MediaResultReceipt& r);

MediaResultReceipt receipt_of(const Job& job);

// A stored file's text: two-space indentation; "Could not encode media settings" when the value
// cannot be written (text that is not UTF-8).
Result<std::string> pretty_file_text(const ordered_json& value);

// A job receipt's text: compact, every key in order, the result written from where it lies
// rather than copied first. Indentation is left out: a value nested a few hundred levels deep
// would otherwise take hundreds of times its own size. Readers take either form.
Result<std::string> job_file_text(const Job& job);

}  // namespace qd::media
