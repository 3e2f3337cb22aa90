#pragma once
// What every provider adapter shares: how a request is checked and becomes one submission call,
// how the submission's reply is recorded in the job, and how one status poll is made and read.
// What differs by provider is in its row of the adapter table (adapter.hpp).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "core/result.hpp"
#include "media_byok/records.hpp"
#include "media_byok/reply_reader.hpp"
#include "net/https_client.hpp"

namespace qd::media {

inline constexpr std::size_t max_prompt_bytes = 16'000;
inline constexpr std::size_t max_model_bytes = 200;
inline constexpr std::size_t max_options_bytes = 32'000;
inline constexpr std::size_t max_provider_job_id_bytes = 200;

inline constexpr std::string_view request_fields_message = "Choose a media type, model, prompt and a JSON options object";
// The texts that name providers are built from the adapter table (adapter_table.cpp), so that
// each names every provider that fits; they are ready before main runs.
extern const std::string images_only_message;
extern const std::string no_audio_message;
extern const std::string model_id_message;
inline constexpr std::string_view forbidden_option_message =
    "Keep credentials in Settings; callbacks are not accepted in media options";
inline constexpr std::string_view replicate_version_message =
    "Replicate version must be its 64-character model version ID";
inline constexpr std::string_view invalid_job_id_message = "Provider returned an invalid job ID";
inline constexpr std::string_view unexpected_job_url_message = "Provider returned an unexpected job URL";
inline constexpr std::string_view receipt_unavailable_message =
    "Submission receipt is unavailable. Check the provider dashboard; this request will not be resubmitted "
    "automatically";
inline constexpr std::string_view provider_failed_message =
    "Provider could not complete this job. Review its dashboard for details";
inline constexpr std::string_view missing_result_url_message = "Missing result URL";
inline constexpr std::string_view unknown_status_message = "Provider returned an unknown job status";

// What a kept result may take in its receipt: with the rest of the receipt it stays below the
// 48 MiB past which the media history passes a receipt over.
inline constexpr std::uint64_t max_kept_result_bytes = 47ull * 1024 * 1024;
inline constexpr std::string_view result_too_large_message =
    "Provider output is larger than a job receipt keeps (47 MiB). Check the provider dashboard for this job; "
    "Drelvaunt will not repeat the generation";

struct ProviderCall {
  std::string url;
  ordered_json body;
};

// The request checked for this connection's adapter and turned into its submission call; the
// first failed check decides the message.
Result<ProviderCall> build_provider_call(const Profile& profile, const Request& request);

// Exactly 64 hexadecimal digits, either case (Replicate's own check, in its adapter's file).
bool is_replicate_version(const json& value);

// A non-empty string member of the reply, else "Provider response is missing <name>".
Result<std::string> required_reply_string(const json& reply, std::string_view name);
// At most 200 bytes of ASCII letters, digits, "-" and "_", else "Provider returned an invalid job ID".
Result<std::string> provider_job_id(std::string_view text);
// A URL the provider handed back, accepted only on the connection's own origin and below its
// base path; the text is kept as given.
Result<void> check_job_url(const Profile& profile, std::string_view url);

// What a submission reply is read for, whatever the adapter: the job's id and URLs, and the
// outputs of a reply that carries them.
const ReplyShape& submission_reply_shape();

// Records a successful submission's reply (read with submission_reply_shape): each field as
// soon as it is accepted, then status "processing". A failure leaves the fields accepted before
// it in the job. A reply that is itself the result is kept with only its output members.
Result<void> apply_submission_reply(Job& job, const Profile& profile, json reply);

// Keeps a finished reply as the job's result, with only its output members; a result larger
// than a receipt keeps is refused.
Result<void> keep_submission_result(Job& job, json reply);

// One poll (or, with a stored result, the download alone), the job updated in place. A
// completed job's result is saved before its outputs are fetched, so a failed download never
// needs another poll.
Result<void> poll_job(Job& job, const Profile& profile, std::string_view key, const net::NetOptions& net);

}  // namespace qd::media
