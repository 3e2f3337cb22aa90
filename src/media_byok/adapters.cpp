/*
 * Turns a media request into one submission call, records the reply in the job, and carries the
 * job through polling to its download. What differs by provider is reached through the adapter row
 * found from the profile: build_call, read_submission and completed_result. A finished poll yields
 * a result that is stored and saved before the download starts, and a poll that finds a stored
 * result goes straight to the download. Errors of a call come back in the Result, whereas a
 * failure the provider reports is recorded in the job and the poll itself succeeds.
 */
#include "media_byok/adapters.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/https_url.hpp"
#include "core/json_member.hpp"
#include "core/text_cut.hpp"
#include "media_byok/adapter.hpp"
#include "media_byok/connections.hpp"
#include "media_byok/outputs.hpp"
#include "media_byok/provider_http.hpp"
#include "media_byok/store.hpp"

namespace qd::media {

namespace {

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

bool id_char(char c) {
  // Written as ASCII ranges so that the answer does not depend on the locale, and bytes of a
  // multi-byte character are refused.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// fal takes owner/model and its variants (owner/model/variant); Replicate exactly owner/model.
bool valid_model_path(std::string_view model, bool exactly_two) {
  std::size_t parts = 0;
  std::size_t start = 0;
  // Each pass checks one part between slashes. An empty part refuses the whole path, so "a//b" and
  // "/a" fail, and so does "a/": start then equals the length, and substr gives an empty view
  // there.
  for (;;) {
    const std::size_t slash = model.find('/', start);
    const std::string_view part = model.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), id_char)) return false;
    ++parts;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // "a/b" has two parts and passes either way; "a/b/c" has three and passes only where variants
  // are allowed; "a" alone always fails.
  return exactly_two ? parts == 2 : parts >= 2;
}

std::size_t compact_size(const json& value) {
  // Measures the bytes of the JSON without added spacing. Invalid UTF-8 is replaced while writing,
  // because the library's default is to throw on it.
  return value.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

bool in(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// What a poll reply is read for: its status word, whether it reports an error, and the outputs
// of a reply that is itself the result.
const ReplyShape& poll_reply_shape() {
  static const ReplyShape shape =
      output_members_shape().with({{"status", ReplyShape::text()}, {"error", ReplyShape::present()}});
  return shape;
}

bool model_fits(ModelPath path, std::string_view model) {
  switch (path) {
    case ModelPath::Free: return true;
    case ModelPath::OwnerModel: return valid_model_path(model, true);
    case ModelPath::OwnerModelVariants: return valid_model_path(model, false);
  }
  // Reached only by a value outside the enumerators, which is refused.
  return false;
}

}  // namespace

Result<json> get_provider_json(const net::NetOptions& net, std::string_view url, const std::string& authorization,
                               const ReplyShape& shape) {
  net::Request request = media_request("GET", std::string(url));
  request.headers.push_back({"Authorization", authorization});
  // An error from the fetch or from provider_outcome returns here, so the body is parsed only
  // after both have succeeded.
  TRY(ProviderReply reply, provider_outcome(fetch_provider_reply(media_http_agent(net), request)));
  return read_provider_json(reply, shape);
}

// Stands in as a completed_result function when the last poll reply already carries the outputs.
// The unnamed parameters are there only to match that signature.
Result<json> poll_reply_is_result(const Job&, const Profile&, json poll_reply, const net::NetOptions&,
                                  const std::string&) {
  return poll_reply;
}

// The result a finished job keeps until its outputs are saved: only what the download reads,
// and never more than a receipt can hold and still be listed.
Result<void> keep_submission_result(Job& job, json reply) {
  // The reply is cut to its output members before it is measured, so other bulky members do not
  // count against the limit. On refusal job.result keeps its earlier value.
  json kept = output_members(std::move(reply));
  if (kept.dump(-1, ' ', false, json::error_handler_t::replace).size() > max_kept_result_bytes)
    return fail(std::string(result_too_large_message));
  job.result = std::move(kept);
  return {};
}

const ReplyShape& submission_reply_shape() {
  static const ReplyShape shape = output_members_shape().with({{"request_id", ReplyShape::text()},
                                                                {"status_url", ReplyShape::text()},
                                                                {"response_url", ReplyShape::text()},
                                                                {"id", ReplyShape::text()}});
  return shape;
}

Result<ProviderCall> build_provider_call(const Profile& profile, const Request& request) {
  TRY_VOID(check_uuid_id(request.id));
  TRY_VOID(check_uuid_id(request.profile_id));

  const std::string& kind = request.kind;
  // The sizes are in bytes and taken from the text as given, not trimmed. The order matters at the
  // end: options are known to be an object before they are written out to be measured.
  const bool fields_ok = in(kind, {"image", "video", "audio"}) && !blank(request.prompt) &&
                         request.prompt.size() <= max_prompt_bytes && !blank(request.model) &&
                         request.model.size() <= max_model_bytes && request.options.is_object() &&
                         compact_size(request.options) <= max_options_bytes;
  if (!fields_ok) return fail(std::string(request_fields_message));

  // An unknown adapter passes the checks that need one and is refused once the call would be
  // built, so the checks of the request itself still come first.
  const ProviderAdapter* adapter = find_provider_adapter(profile.provider);
  // An adapter may bring its own text for a kind it does not make; without one the general message
  // is used.
  if (adapter && !adapter->makes(kind))
    return fail(adapter->kind_refusal ? *adapter->kind_refusal : std::string(request_fields_message));
  if (adapter && !model_fits(adapter->model_path, request.model)) return fail(model_id_message);

  // Names compared exactly: the provider reads these members, and only these, as credentials or
  // callbacks.
  static constexpr std::array<std::string_view, 6> forbidden = {"api_key", "apiKey", "authorization",
                                                                "headers", "webhook", "webhook_events_filter"};
  for (std::string_view name : forbidden)
    if (request.options.contains(name)) return fail(std::string(forbidden_option_message));

  // Members of the input go out in name order; what this adds to a body (model) follows them.
  json options = request.options;
  // The request's own prompt replaces any "prompt" given in the options. Options with "seed" and
  // "aspect" therefore go out as aspect, prompt, seed.
  options["prompt"] = request.prompt;
  ordered_json input = options;

  if (!adapter) return fail(std::string(unsupported_adapter_message));
  return adapter->build_call(profile, request, std::move(input));
}

Result<std::string> required_reply_string(const json& reply, std::string_view name) {
  // A missing member, one of another type and an empty string all give the same message.
  const json* m = member(reply, name);
  if (!m || !m->is_string() || m->get_ref<const std::string&>().empty())
    return fail(fmt::format("Provider response is missing {}", name));
  return m->get<std::string>();
}

Result<std::string> provider_job_id(std::string_view text) {
  // With "/", "?", "%" and "." all refused, an accepted ID can stand as one segment of a URL path
  // without escaping.
  if (text.empty() || text.size() > max_provider_job_id_bytes || !std::all_of(text.begin(), text.end(), id_char))
    return fail(std::string(invalid_job_id_message));
  return std::string(text);
}

Result<void> check_job_url(const Profile& profile, std::string_view url) {
  TRY(Url target, validate_https_base_url(url));
  auto base = parse_url(profile.base_url);
  if (!base) return fail(std::string(unexpected_job_url_message));
  // Trailing slashes are dropped here and a single one is added for the comparison below, so the
  // match ends at a segment boundary. A base path of "/v1/" becomes "/v1": "/v1/jobs/7" is
  // accepted, while "/v10/jobs/7" and "/v1" itself are not.
  std::string_view base_path = base->path;
  while (base_path.ends_with('/')) base_path.remove_suffix(1);
  // Ports are compared as parsed: a written default port and a missing one are the same.
  const bool same_origin = target.scheme == base->scheme && target.host == base->host && target.port == base->port;
  if (!same_origin || !target.path.starts_with(std::string(base_path) + "/"))
    return fail(std::string(unexpected_job_url_message));
  return {};
}

Result<void> apply_submission_reply(Job& job, const Profile& profile, json reply) {
  const ProviderAdapter* adapter = find_provider_adapter(profile.provider);
  if (!adapter) return fail(std::string(unsupported_adapter_message));
  // The status is set only after the adapter has accepted the reply; on an error the job keeps the
  // status it had.
  TRY_VOID(adapter->read_submission(job, profile, std::move(reply)));
  job.status = "processing";
  return {};
}

Result<void> poll_job(Job& job, const Profile& profile, std::string_view key, const net::NetOptions& net) {
  // A stored JSON null counts as no result, so such a job is still polled.
  if (job.result && !job.result->is_null()) return download_outputs(job, profile, key, net);
  if (!job.poll_url) return fail(std::string(receipt_unavailable_message));
  // The poll carries the user's key, so the stored URL is compared with the connection before the
  // Authorization header is built and sent.
  TRY_VOID(check_job_url(profile, *job.poll_url));
  const std::string authorization = provider_auth_header(profile.provider, key);
  TRY(json reply, get_provider_json(net, *job.poll_url, authorization, poll_reply_shape()));

  const json* status_member = member(reply, "status");
  // A missing status, or one that is not a string, becomes an empty word. That matches none of the
  // lists below, so without an error member the poll ends as an unknown status.
  const std::string word = status_member && status_member->is_string() ? status_member->get<std::string>() : "";
  const json* error = member(reply, "error");

  // Failure is tested first, so a reply that says "completed" but has a non-null error counts as
  // failed. An "error": null is ignored.
  if (in(word, {"failed", "canceled", "cancelled"}) || (error && !error->is_null())) {
    job.status = "failed";
    job.message = std::string(provider_failed_message);
    return {};
  }
  if (in(word, {"completed", "succeeded", "COMPLETED"})) {
    // A connection whose adapter is unknown ends at the download, which refuses it.
    const ProviderAdapter* adapter = find_provider_adapter(profile.provider);
    const auto completed_result = adapter ? adapter->completed_result : poll_reply_is_result;
    TRY(json result, completed_result(job, profile, std::move(reply), net, authorization));
    // The result must be in the job before save_job writes it, or the receipt would lack it and
    // the next call would have to poll again. A result that is too large returns here, before
    // anything is saved.
    TRY_VOID(keep_submission_result(job, std::move(result)));
    TRY_VOID(save_job(job));
    return download_outputs(job, profile, key, net);
  }
  if (in(word, {"pending", "queued", "in_progress", "starting", "processing", "IN_QUEUE", "IN_PROGRESS"})) {
    job.status = "processing";
    // Clears a message left by an earlier poll, since the job is running again as far as the
    // provider says.
    job.message.reset();
    return {};
  }
  // Status words are compared with their exact case, so "Completed" ends here too. The job is left
  // unchanged.
  return fail(std::string(unknown_status_message));
}

}  // namespace qd::media
