/*
 * Feeds hand-made profiles, requests and provider replies straight to build_provider_call,
 * check_job_url and apply_submission_reply, with no host started. The four tests follow a job's
 * path: a request becomes a URL and body, bad requests are refused with a set message, job URLs
 * are held to the connection's base, and a submission reply fills in the job. Each test but the
 * last rests on a table of cases alone, where an empty message means the input must be accepted.
 * The helpers at the top supply acceptable defaults, so that a row spells out little more than
 * what it varies.
 */
#include <gtest/gtest.h>

#include <string>

#include "media_byok/adapters.hpp"
#include "media_byok/connections.hpp"
#include "media_byok/records.hpp"

namespace qd::media {
namespace {

// Both ids are in lower case and must stay acceptable: the rows that expect success use them, and
// the same request id in upper case is refused further down.
constexpr const char* adapter_request_id = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
constexpr const char* adapter_profile_id = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a";
// The bases differ in shape on purpose of the URL checks: this one has no path, the next two have
// one, and the last names a port. Expected URLs are made by appending to them, so none ends in a
// slash.
const std::string fal_base = "https://queue.fal.example";
const std::string replicate_base = "https://api.replicate.example/v1";
const std::string openrouter_base = "https://openrouter.example/api/v1";
const std::string images_base = "https://127.0.0.1:9443/v1";

// A provider name that matches none of the three gets images_base. The "imagery" row relies on
// this: its profile has a usable base URL, so only the adapter's name is left to refuse.
Profile adapter_profile(const std::string& provider) {
  const std::string base = provider == "fal"          ? fal_base
                           : provider == "replicate"  ? replicate_base
                           : provider == "openrouter" ? openrouter_base
                                                      : images_base;
  return Profile{adapter_profile_id, "Mine", provider, base};
}

// The default options and prompt pass the checks, so a caller that leaves them out tests only the
// kind and model it gives.
Request request_of(std::string kind, std::string model, json options = json::object(), std::string prompt = "a fox") {
  return Request{adapter_request_id, adapter_profile_id, std::move(kind), std::move(model), std::move(prompt), std::move(options)};
}

// Long enough for a Replicate version, and in upper case to show that the digits reach the body as
// they were given.
const std::string hex64_upper(64, 'A');

TEST(MediaCalls, UrlAndBodyPerAdapter) {
  struct Case {
    const char* name;
    std::string provider;
    Request request;
    std::string url;
    std::string body;
  };
  // The options carry a prompt of their own, which must lose to the request's "a fox", while seed
  // has to come through untouched.
  const json opts = json::parse(R"({"prompt": "replaced", "seed": 7})");
  // Traced for OpenRouter video: the options {"prompt":"replaced","seed":7} keep their order, the
  // prompt's value becomes "a fox", and the model is added last. Replicate instead nests the
  // options under input and puts the model in the URL, unless a version is given: then the version
  // moves out of the options to stand beside input, and the URL no longer names the model.
  const Case cases[] = {
      {"fal, a model variant", "fal", request_of("image", "fal-ai/flux/schnell", opts),
       fal_base + "/fal-ai/flux/schnell", R"({"prompt":"a fox","seed":7})"},
      {"replicate by model", "replicate", request_of("video", "owner/model-1", opts),
       replicate_base + "/models/owner/model-1/predictions", R"({"input":{"prompt":"a fox","seed":7}})"},
      {"replicate by version, upper-case digits", "replicate",
       request_of("audio", "owner/model", json{{"version", hex64_upper}, {"seed", 7}}), replicate_base + "/predictions",
       R"({"version":")" + hex64_upper + R"(","input":{"prompt":"a fox","seed":7}})"},
      {"openrouter video", "openrouter", request_of("video", "maker/vid-1", opts), openrouter_base + "/videos",
       R"({"prompt":"a fox","seed":7,"model":"maker/vid-1"})"},
      {"openrouter image", "openrouter", request_of("image", "maker/img", json::object()), openrouter_base + "/images",
       R"({"prompt":"a fox","model":"maker/img"})"},
      {"openai-compatible image", "openai-compatible", request_of("image", "gpt-image", opts),
       images_base + "/images/generations", R"({"prompt":"a fox","seed":7,"model":"gpt-image"})"},
  };
  for (const auto& c : cases) {
    auto call = build_provider_call(adapter_profile(c.provider), c.request);
    // Has to be an ASSERT, since the next lines dereference call. The error is streamed only when
    // the check fails, so it is not asked for on success.
    ASSERT_TRUE(call) << c.name << ": " << call.error();
    EXPECT_EQ(call->url, c.url) << c.name;
    // Compares the text, not the values, so the order of the members counts too: a body with the
    // same members in another order fails here.
    EXPECT_EQ(call->body.dump(), c.body) << c.name;
  }
}

TEST(MediaCalls, ChecksInOrderWithTheirMessages) {
  // {"k":"…"} with n characters of value is n + 8 bytes of compact text.
  const auto options_of_size = [](std::size_t bytes) { return json{{"k", std::string(bytes - 8, 'x')}}; };
  struct Case {
    const char* name;
    std::string provider;
    Request request;
    std::string message;  // empty: accepted
  };
  // The model has the two parts fal asks for, so the id is the only thing wrong with this request.
  Request bad_id = request_of("image", "m/x");
  bad_id.id = "1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F";
  // Only the request's own profile_id is spoilt; the profile passed beside it keeps its good id.
  Request bad_profile = request_of("image", "m/x");
  bad_profile.profile_id = "not-an-id";
  // Two faults at once: the upper-case id and a kind that alone would give the fields message.
  // Getting the id message shows which check comes first.
  Request bad_both = bad_id;
  bad_both.kind = "text";

  const std::string fields(request_fields_message);
  const std::string models(model_id_message);
  const std::string forbidden(forbidden_option_message);
  // Limits come in pairs, the last size accepted and the first refused: 16000 and 16001 bytes of
  // prompt, 200 and 201 of model, 32000 and 32001 of options. The model sizes are tried on
  // OpenRouter because a name without a slash would fail fal's rule on parts. Forbidden options go
  // by exact name whatever their value, so a null headers is refused while Authorization with a
  // capital passes.
  const Case cases[] = {
      {"upper-case request id", "fal", bad_id, std::string(invalid_id_message)},
      {"bad profile id", "fal", bad_profile, std::string(invalid_id_message)},
      {"ids before fields", "fal", bad_both, std::string(invalid_id_message)},
      {"unknown kind", "fal", request_of("text", "a/b"), fields},
      {"blank prompt", "fal", request_of("image", "a/b", json::object(), " \t\n"), fields},
      {"16000-byte prompt", "fal", request_of("image", "a/b", json::object(), std::string(16000, 'p')), ""},
      {"16001-byte prompt", "fal", request_of("image", "a/b", json::object(), std::string(16001, 'p')), fields},
      {"blank model", "openrouter", request_of("image", "  "), fields},
      {"200-byte model", "openrouter", request_of("image", std::string(200, 'm')), ""},
      {"201-byte model", "openrouter", request_of("image", std::string(201, 'm')), fields},
      {"options an array", "fal", request_of("image", "a/b", json::array()), fields},
      {"32000 bytes of options", "fal", request_of("image", "a/b", options_of_size(32000)), ""},
      {"32001 bytes of options", "fal", request_of("image", "a/b", options_of_size(32001)), fields},
      {"images interface, video", "openai-compatible", request_of("video", "m"), std::string(images_only_message)},
      {"images interface, audio", "openai-compatible", request_of("audio", "m"), std::string(images_only_message)},
      {"openrouter audio", "openrouter", request_of("audio", "m/x"), std::string(no_audio_message)},
      {"fal audio", "fal", request_of("audio", "a/b"), ""},
      {"replicate video", "replicate", request_of("video", "a/b"), ""},
      {"replicate, three parts", "replicate", request_of("image", "a/b/c"), models},
      {"fal, three parts", "fal", request_of("image", "fal-ai/flux/schnell"), ""},
      {"fal, one part", "fal", request_of("image", "flux"), models},
      {"fal, an empty part", "fal", request_of("image", "fal-ai//schnell"), models},
      {"replicate, an empty part", "replicate", request_of("image", "owner/"), models},
      {"replicate, a full stop", "replicate", request_of("image", "owner/model.v2"), models},
      {"openrouter models are not split", "openrouter", request_of("image", "a/b/c.d"), ""},
      {"headers", "fal", request_of("image", "a/b", json{{"headers", nullptr}}), forbidden},
      {"api_key", "fal", request_of("image", "a/b", json{{"api_key", "x"}}), forbidden},
      {"apiKey", "fal", request_of("image", "a/b", json{{"apiKey", "x"}}), forbidden},
      {"authorization", "fal", request_of("image", "a/b", json{{"authorization", "x"}}), forbidden},
      {"Authorization is another name", "fal", request_of("image", "a/b", json{{"Authorization", "x"}}), ""},
      {"webhook", "replicate", request_of("image", "a/b", json{{"webhook", "https://x"}}), forbidden},
      {"webhook_events_filter", "replicate", request_of("image", "a/b", json{{"webhook_events_filter", json::array()}}),
       forbidden},
      {"63-digit version", "replicate", request_of("image", "a/b", json{{"version", std::string(63, 'a')}}),
       std::string(replicate_version_message)},
      {"64 digits with a non-hex one", "replicate",
       request_of("image", "a/b", json{{"version", std::string(63, 'a') + "g"}}), std::string(replicate_version_message)},
      {"numeric version", "replicate", request_of("image", "a/b", json{{"version", 1}}),
       std::string(replicate_version_message)},
      {"unknown adapter", "imagery", request_of("image", "a/b"), std::string(unsupported_adapter_message)},
  };
  for (const auto& c : cases) {
    auto call = build_provider_call(adapter_profile(c.provider), c.request);
    if (c.message.empty()) {
      // An EXPECT lets the remaining rows run after a failure; the refused branch needs an ASSERT
      // because it goes on to read the error.
      EXPECT_TRUE(call) << c.name << ": " << call.error();
    } else {
      ASSERT_FALSE(call) << c.name;
      EXPECT_EQ(call.error(), c.message) << c.name;
    }
  }
  // Mixed case is fine, and 65 digits are too many; the table above tries only a version that is
  // too short.
  EXPECT_TRUE(is_replicate_version(std::string(32, 'a') + std::string(32, 'F')));
  EXPECT_FALSE(is_replicate_version(std::string(65, 'a')));
}

TEST(MediaReplies, JobUrlsStayOnTheConnectionsOriginAndBasePath) {
  struct Case {
    std::string base;
    std::string url;
    std::string message;  // empty: accepted
  };
  const std::string unexpected(unexpected_job_url_message);
  // Rows that a plain comparison of leading text would get wrong: queue.fal.example.evil.example
  // begins with the fal host, and /v1x begins with /v1, yet both are refused. The base itself, /v1
  // with nothing below it, is refused as well. Writing out port 443 changes nothing, nor does a
  // trailing slash on the base. The last three fail on the form of the URL and so get other
  // messages.
  const Case cases[] = {
      {fal_base, fal_base + "/fal-ai/flux/requests/r1/status", ""},
      {fal_base, "https://queue.fal.example:443/fal-ai/x", ""},  // the default port written out
      {fal_base, "https://evil.example/fal-ai/flux/requests/r1/status", unexpected},
      {fal_base, "https://queue.fal.example:8443/fal-ai/x", unexpected},
      {fal_base, "https://queue.fal.example.evil.example/x", unexpected},
      {replicate_base, replicate_base + "/predictions/p1", ""},
      {replicate_base, "https://api.replicate.example/v2/predictions/p1", unexpected},
      {replicate_base, "https://api.replicate.example/v1x/predictions", unexpected},
      {replicate_base, "https://api.replicate.example/v1", unexpected},
      {replicate_base + "/", replicate_base + "/predictions/p1", ""},
      {fal_base, "http://queue.fal.example/x", "Provider URLs must use HTTPS without credentials, query or fragment"},
      {fal_base, fal_base + "/x?token=1", "Provider URLs must use HTTPS without credentials, query or fragment"},
      {fal_base, "not a url", "Enter a valid HTTPS API base URL"},
  };
  for (const auto& c : cases) {
    // The provider stays "fal" in the Replicate rows too; only the base URL varies from row to
    // row.
    Profile p = adapter_profile("fal");
    p.base_url = c.base;
    auto got = check_job_url(p, c.url);
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.url << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error(), c.message) << c.url;
    }
  }
}

TEST(MediaReplies, SubmissionRepliesRecordEachAcceptedField) {
  const std::string status_url = fal_base + "/fal-ai/flux/requests/r_1/status";
  const std::string response_url = fal_base + "/fal-ai/flux/requests/r_1";
  struct Case {
    const char* name;
    std::string provider;
    std::string kind;
    json reply;
    std::string message;  // empty: accepted
    std::optional<std::string> provider_id;
    std::optional<std::string> poll_url;
    std::optional<std::string> result_url;
  };
  // Fields are stored one by one, and those taken before a fault stay. In the second row r_1 is
  // kept, the status URL is refused, and the response URL is not recorded although it is good.
  // Replicate and OpenRouter video replies need only an id, from which the poll URL is built:
  // pred-9 gives /predictions/pred-9 under the base. An empty or numeric id counts as missing,
  // whereas one too long or with a full stop is invalid.
  const Case cases[] = {
      {"fal", "fal", "image", json{{"request_id", "r_1"}, {"status_url", status_url}, {"response_url", response_url}},
       "", "r_1", status_url, response_url},
      {"fal, status URL on another host", "fal", "image",
       json{{"request_id", "r_1"}, {"status_url", "https://elsewhere.example/s"}, {"response_url", response_url}},
       std::string(unexpected_job_url_message), "r_1", std::nullopt, std::nullopt},
      {"fal, response URL missing", "fal", "image", json{{"request_id", "r_1"}, {"status_url", status_url}},
       "Provider response is missing response_url", "r_1", status_url, std::nullopt},
      {"fal, 200-byte id", "fal", "image",
       json{{"request_id", std::string(200, 'a')}, {"status_url", status_url}, {"response_url", response_url}}, "",
       std::string(200, 'a'), status_url, response_url},
      {"fal, 201-byte id", "fal", "image", json{{"request_id", std::string(201, 'a')}},
       std::string(invalid_job_id_message), std::nullopt, std::nullopt, std::nullopt},
      {"fal, a full stop in the id", "fal", "image", json{{"request_id", "r.1"}}, std::string(invalid_job_id_message),
       std::nullopt, std::nullopt, std::nullopt},
      {"fal, an empty id", "fal", "image", json{{"request_id", ""}}, "Provider response is missing request_id",
       std::nullopt, std::nullopt, std::nullopt},
      {"fal, a numeric id", "fal", "image", json{{"request_id", 5}}, "Provider response is missing request_id",
       std::nullopt, std::nullopt, std::nullopt},
      {"replicate", "replicate", "audio", json{{"id", "pred-9"}, {"status", "starting"}}, "", "pred-9",
       replicate_base + "/predictions/pred-9", std::nullopt},
      {"openrouter video", "openrouter", "video", json{{"id", "vid_3"}}, "", "vid_3", openrouter_base + "/videos/vid_3",
       std::nullopt},
      {"openrouter video without id", "openrouter", "video", json{{"status", "pending"}},
       "Provider response is missing id", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh job for each row, so that a field left by an earlier reply cannot pass for one set
    // by this one.
    Job job;
    job.request = request_of(c.kind, "a/b");
    job.status = "submitting";
    auto got = apply_submission_reply(job, adapter_profile(c.provider), c.reply);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(job.status, "processing") << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.message) << c.name;
      // A refused reply leaves the status as it was; the needs_attention that media_submit reports
      // for such a reply is set outside this function.
      EXPECT_EQ(job.status, "submitting") << c.name;
    }
    EXPECT_EQ(job.provider_id, c.provider_id) << c.name;
    EXPECT_EQ(job.poll_url, c.poll_url) << c.name;
    EXPECT_EQ(job.result_url, c.result_url) << c.name;
    // Replies that name a job to poll must not be stored as its result.
    EXPECT_EQ(job.result, std::nullopt) << c.name;
  }

  // The image interfaces answer with the images themselves.
  for (const char* provider : {"openrouter", "openai-compatible"}) {
    Job job;
    job.request = request_of("image", "m");
    job.status = "submitting";
    const json reply = json::parse(R"({"data": [{"b64_json": "aGk="}]})");
    ASSERT_TRUE(apply_submission_reply(job, adapter_profile(provider), reply)) << provider;
    EXPECT_EQ(job.result, reply) << provider;
    // Still processing although the result is already in the job: saving the images is left to a
    // later step, such as media_refresh.
    EXPECT_EQ(job.status, "processing") << provider;
    EXPECT_EQ(job.provider_id, std::nullopt) << provider;
  }
}

}  // namespace
}  // namespace qd::media
