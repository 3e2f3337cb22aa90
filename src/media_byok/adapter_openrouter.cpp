/*
 * Describes one provider that works in two ways. An image request is answered in the submission
 * reply, which is kept as the result; a video request returns an id, from which the poll address
 * and later the content address are built. The request's kind picks the branch at each step, so
 * submission and output reading must agree on it.
 */
#include <array>
#include <memory>

#include "build_config.hpp"
#include "media_byok/adapter.hpp"

namespace qd::media {

namespace adapter_openrouter {
namespace {

constexpr std::array<std::string_view, 2> kinds{"image", "video"};
constexpr std::array<CatalogueList, 2> catalogue{{{"image", "/images/models"}, {"video", "/videos/models"}}};

// Polling and download both start from this address: id "v1" is polled at "/videos/v1" and fetched
// from "/videos/v1/content" below the connection's base.
std::string video_url(const Profile& profile, const std::string& provider_id) {
  return profile.base_url + "/videos/" + provider_id;
}

Result<ProviderCall> build_call(const Profile& profile, const Request& request, ordered_json input) {
  input["model"] = request.model;
  return ProviderCall{profile.base_url + (request.kind == "video" ? "/videos" : "/images"), std::move(input)};
}

Result<void> read_submission(Job& job, const Profile& profile, json reply) {
  // Images come in this very reply; the next refresh takes them out of it.
  if (job.request.kind != "video") return keep_submission_result(job, std::move(reply));
  TRY(std::string id, required_reply_string(reply, "id"));
  // The id becomes part of a path that is requested with the user's key, so it goes through
  // provider_job_id before it is stored and used.
  TRY(job.provider_id, provider_job_id(id));
  job.poll_url = video_url(profile, *job.provider_id);
  return {};
}

Result<std::vector<OutputItem>> output_items(const Job& job, const Profile& profile, const json& result) {
  if (job.request.kind != "video") return images_api_output_items(result);
  // A finished video is fetched from its own content address, with the key.
  if (!job.provider_id) return fail(std::string(missing_video_id_message));
  auto url = std::make_shared<const std::string>(video_url(profile, *job.provider_id) + "/content");
  return std::vector<OutputItem>{OutputItem{OutputItem::Source::Url, *url, true, url}};
}

}  // namespace
}  // namespace adapter_openrouter

constinit const ProviderAdapter openrouter_adapter{
    .id = "openrouter",
    .name = "OpenRouter",
    .fixed_base = build::openrouter_api_base,
    .auth_scheme = "Bearer",
    .kinds = adapter_openrouter::kinds,
    .kind_refusal = &no_audio_message,
    .model_path = ModelPath::Free,
    .build_call = adapter_openrouter::build_call,
    .read_submission = adapter_openrouter::read_submission,
    .completed_result = poll_reply_is_result,
    .output_items = adapter_openrouter::output_items,
    .catalogue = adapter_openrouter::catalogue,
};

}  // namespace qd::media
