#include <array>

#include "build_config.hpp"
#include "media_byok/adapter.hpp"

namespace qd::media {

namespace adapter_fal {
namespace {

constexpr std::array<std::string_view, 3> kinds{"image", "video", "audio"};

Result<ProviderCall> build_call(const Profile& profile, const Request& request, ordered_json input) {
  return ProviderCall{profile.base_url + "/" + request.model, std::move(input)};
}

// The queue names where to poll and where the result will be; both must lie below the
// connection's own base before the key is sent there.
Result<void> read_submission(Job& job, const Profile& profile, json reply) {
  TRY(std::string request_id, required_reply_string(reply, "request_id"));
  TRY(job.provider_id, provider_job_id(request_id));
  TRY(std::string status_url, required_reply_string(reply, "status_url"));
  TRY_VOID(check_job_url(profile, status_url));
  job.poll_url = std::move(status_url);
  TRY(std::string response_url, required_reply_string(reply, "response_url"));
  TRY_VOID(check_job_url(profile, response_url));
  job.result_url = std::move(response_url);
  return {};
}

// The status reply says only that the job is done; the outputs are at the result URL.
Result<json> completed_result(const Job& job, const Profile& profile, json, const net::NetOptions& net,
                              const std::string& authorization) {
  if (!job.result_url) return fail(std::string(missing_result_url_message));
  TRY_VOID(check_job_url(profile, *job.result_url));
  return get_provider_json(net, *job.result_url, authorization, output_members_shape());
}

Result<std::vector<OutputItem>> output_items(const Job&, const Profile&, const json& result) {
  return output_urls_under(result, {"images", "image", "video", "audio", "audio_file"});
}

}  // namespace
}  // namespace adapter_fal

constinit const ProviderAdapter fal_adapter{
    .id = "fal",
    .name = "fal",
    .fixed_base = build::fal_queue_base,
    .auth_scheme = "Key",
    .kinds = adapter_fal::kinds,
    .model_path = ModelPath::OwnerModelVariants,
    .build_call = adapter_fal::build_call,
    .read_submission = adapter_fal::read_submission,
    .completed_result = adapter_fal::completed_result,
    .output_items = adapter_fal::output_items,
};

}  // namespace qd::media
