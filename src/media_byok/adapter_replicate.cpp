/*
 * Submits each job as a prediction, by version or by model name, then polls it by id. The finished
 * poll reply is itself the result, and its "output" member holds the URLs to save. Both submission
 * routes share the same polling and output code.
 */
#include <algorithm>
#include <array>

#include "build_config.hpp"
#include "media_byok/adapter.hpp"

namespace qd::media {

namespace adapter_replicate {
namespace {

constexpr std::array<std::string_view, 3> kinds{"image", "video", "audio"};

// A "version" in the options names one model version, which has a route of its own; without it
// the model's current version runs.
Result<ProviderCall> build_call(const Profile& profile, const Request& request, ordered_json input) {
  ordered_json body = ordered_json::object();
  if (auto version = input.find("version"); version != input.end()) {
    if (!is_replicate_version(*version)) return fail(std::string(replicate_version_message));
    // Copied into the body before the erase, which invalidates the iterator. The erase keeps
    // "version" out of the model's own input, so it appears only beside "input". On this route the
    // request's model name is not sent.
    body["version"] = *version;
    input.erase("version");
    body["input"] = std::move(input);
    return ProviderCall{profile.base_url + "/predictions", std::move(body)};
  }
  body["input"] = std::move(input);
  return ProviderCall{profile.base_url + "/models/" + request.model + "/predictions", std::move(body)};
}

Result<void> read_submission(Job& job, const Profile& profile, json reply) {
  TRY(std::string id, required_reply_string(reply, "id"));
  TRY(job.provider_id, provider_job_id(id));
  // The address is built from the id and the connection's own base, not taken from the reply.
  job.poll_url = profile.base_url + "/predictions/" + *job.provider_id;
  return {};
}

Result<std::vector<OutputItem>> output_items(const Job&, const Profile&, const json& result) {
  return output_urls_under(result, {"output"});
}

}  // namespace
}  // namespace adapter_replicate

// Accepts exactly 64 hexadecimal digits in either case. A null, a number or a 63-character string
// is refused, so build_call fails instead of falling back to the current version.
bool is_replicate_version(const json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

constinit const ProviderAdapter replicate_adapter{
    .id = "replicate",
    .name = "Replicate",
    .fixed_base = build::replicate_api_base,
    .auth_scheme = "Bearer",
    .kinds = adapter_replicate::kinds,
    .model_path = ModelPath::OwnerModel,
    .build_call = adapter_replicate::build_call,
    .read_submission = adapter_replicate::read_submission,
    .completed_result = poll_reply_is_result,
    .output_items = adapter_replicate::output_items,
};

}  // namespace qd::media
