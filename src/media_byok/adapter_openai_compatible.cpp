#include <array>

#include "media_byok/adapter.hpp"

namespace qd::media {

namespace adapter_openai_compatible {
namespace {

// The Images API alone: the one interface such services have in common.
constexpr std::array<std::string_view, 1> kinds{"image"};

Result<ProviderCall> build_call(const Profile& profile, const Request& request, ordered_json input) {
  input["model"] = request.model;
  return ProviderCall{profile.base_url + "/images/generations", std::move(input)};
}

Result<void> read_submission(Job& job, const Profile&, json reply) {
  // The images come in this very reply; the next refresh takes them out of it.
  return keep_submission_result(job, std::move(reply));
}

Result<std::vector<OutputItem>> output_items(const Job&, const Profile&, const json& result) {
  return images_api_output_items(result);
}

}  // namespace
}  // namespace adapter_openai_compatible

// No fixed base: the user types the service's base when connecting.
constinit const ProviderAdapter openai_compatible_adapter{
    .id = "openai-compatible",
    .name = "OpenAI-compatible",
    .fixed_base = nullptr,
    .auth_scheme = "Bearer",
    .kinds = adapter_openai_compatible::kinds,
    .kind_refusal = &images_only_message,
    .model_path = ModelPath::Free,
    .build_call = adapter_openai_compatible::build_call,
    .read_submission = adapter_openai_compatible::read_submission,
    .completed_result = poll_reply_is_result,
    .output_items = adapter_openai_compatible::output_items,
};

}  // namespace qd::media
