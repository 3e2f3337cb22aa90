// media_models against an OpenRouter fake under the build's host name. The fake fails the test
// whenever a request carries Authorization: the catalogue is public and the key stays at home.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_config.hpp"
#include "fixture.hpp"
#include "media_byok/catalogue.hpp"
#include "media_byok/provider_http.hpp"

namespace qd::media {
namespace {

using testing::MediaTest;

constexpr const char* openrouter_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* fal_id = "16fd2706-8baf-433b-82eb-8c7fada847da";
constexpr const char* replicate_id = "886313e1-3b8a-4372-9b90-0c9aee199e5d";
constexpr const char* discovery_message =
    "Enter the model ID from this provider. Automatic model discovery is currently available for OpenRouter image "
    "and video connections.";

// A test first plays the provider through serve or serve_json, then asks as the page does through
// models or models_refused. The three planted connections differ in their adapter, so choosing a
// profile id chooses the adapter under test.
class MediaCatalogue : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    // None of the four fields is a key, so a catalogue request has to work from the profile alone.
    plant_profiles({{openrouter_id, "Router", "openrouter", build::openrouter_api_base},
                    {fal_id, "Fal", "fal", build::fal_queue_base},
                    {replicate_id, "Rep", "replicate", build::replicate_api_base}});
  }

  // The catalogue path answers with this reply; any request with Authorization fails the test.
  void serve(const std::string& kind, test::FakeReply reply) {
    // The handler keeps its own copy of the reply because requests arrive after serve has
    // returned. Serving the same kind again replaces the reply, which the table of provider
    // failures relies on row after row.
    fake_->route(testing::openrouter_path() + "/" + kind + "/models", [reply](const test::LoggedRequest& r) {
      EXPECT_EQ(r.header("Authorization"), std::nullopt) << "the catalogue was asked with a key";
      EXPECT_EQ(r.method, "GET");
      return reply;
    });
  }
  void serve_json(const std::string& kind, const json& body) {
    serve(kind, test::FakeReply{200, {{"Content-Type", "application/json"}}, body.dump()});
  }
  json models(const std::string& profile, const std::string& kind) {
    return ok("media_models", {{"profileId", profile}, {"kind", kind}});
  }
  std::string models_refused(const std::string& profile, const std::string& kind, const std::string& label = "main") {
    return refused("media_models", {{"profileId", profile}, {"kind", kind}}, label);
  }
};

TEST_F(MediaCatalogue, OnlyOpenRouterImageAndVideoConnectionsAreDiscovered) {
  // Both routes answer with a valid empty catalogue, so a connection wrongly let through would
  // give an empty list instead of the message, and would show up in the request count.
  serve_json("images", {{"data", json::array()}});
  serve_json("videos", {{"data", json::array()}});
  struct Case {
    const char* profile;
    const char* kind;
  };
  // Both halves of the pair have to match: an OpenRouter connection is still refused for audio,
  // for the empty kind and for "Image", since the kind is compared with its case.
  const Case cases[] = {{fal_id, "image"},       {fal_id, "video"},         {replicate_id, "image"},
                        {replicate_id, "audio"}, {openrouter_id, "audio"}, {openrouter_id, "Image"},
                        {openrouter_id, ""}};
  for (const auto& c : cases) EXPECT_EQ(models_refused(c.profile, c.kind), discovery_message) << c.profile << c.kind;
  // This id is well formed but differs from the fal one in its last two digits, so it matches no
  // planted profile. The lookup failure has its own message, and it too comes before any request.
  EXPECT_EQ(models_refused("16fd2706-8baf-433b-82eb-8c7fada84700", "image"), "This media connection was removed");
  EXPECT_EQ(fake_->request_count(), 0u);

  EXPECT_EQ(models(openrouter_id, "image"), json::array());
  EXPECT_EQ(models(openrouter_id, "video"), json::array());
  // The count is asserted because the next two checks index into the log. They also pin the
  // mapping from the singular kind to the plural path, "image" to /images/models.
  ASSERT_EQ(fake_->request_count(), 2u);
  EXPECT_EQ(fake_->requests()[0].target, testing::openrouter_path() + "/images/models");
  EXPECT_EQ(fake_->requests()[1].target, testing::openrouter_path() + "/videos/models");
}

TEST_F(MediaCatalogue, OnlyTheMainWindowMayAsk) {
  serve_json("images", {{"data", json::array()}});
  // The label has to match exactly: "Main" and the empty label are refused just like the names of
  // other windows.
  for (const char* label : {"social-console", "ecosystem-sign-in", "Main", ""})
    EXPECT_EQ(models_refused(openrouter_id, "image", label), "Open models in Drelvaunt.") << label;
  EXPECT_EQ(fake_->request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(store_dir() / "jobs")) << "refused before any store work";
}

TEST_F(MediaCatalogue, EntriesAreReducedToWhatTheToolsShow) {
  json data = json::array();
  // 500 elements go well past the 300 that are considered, and each id carries its index, so the
  // checks below can tell which elements survived.
  for (int i = 0; i < 500; ++i) data.push_back(json{{"id", "m-" + std::to_string(i)}, {"name", "Model " + std::to_string(i)}});
  data[5]["id"] = 5;  // skipped
  data[6].erase("name");
  // An element that is no object is dropped by itself; its neighbours still come through and the
  // call succeeds.
  data[7] = "not an object";
  // A name of the wrong type is treated like a missing one and gives way to the id, whereas an id
  // of the wrong type drops the element. The "extra" field must not reach the answer.
  data[8] = json{{"id", "full"},
                 {"name", 9},
                 {"supported_parameters", {"seed", "size"}},
                 {"supported_durations", {4, 8}},
                 {"supported_resolutions", {"720p"}},
                 {"supported_aspect_ratios", {"16:9"}},
                 {"pricing_skus", {{"per_second", "0.1"}}},
                 {"extra", true}};
  data[9]["supported_durations"] = nullptr;
  serve_json("videos", {{"data", data}});

  // The raw reply is kept here, rather than the parsed value from models, because the order of the
  // fields is checked on the text further down.
  Reply r = call("media_models", {{"profileId", openrouter_id}, {"kind", "video"}});
  ASSERT_TRUE(r.ok) << r.message;
  const json entries = json::parse(r.json_text);
  // Of the first 300 elements, the two without a string id drop out.
  ASSERT_EQ(entries.size(), 298u);
  // The limit counts elements before the bad ones are dropped: indexes 0 to 299 are looked at, and
  // nothing from 300 on moves up to fill the two gaps.
  EXPECT_EQ(entries.back()["id"], "m-299");
  // With index 5 gone, source 6 lands at position 5. Index 7 is gone as well, so source 8 lands at
  // position 6 and source 9 at position 7.
  EXPECT_EQ(entries[5]["id"], "m-6");
  EXPECT_EQ(entries[5]["name"], "m-6") << "no name shows the id";
  // The first entry holds no nested object, so the first "}," ends it and the cut keeps the
  // opening bracket plus that entry. Absent fields are written as null, not left out.
  EXPECT_EQ(r.json_text.substr(0, r.json_text.find("},") + 1),
            R"([{"id":"m-0","name":"Model 0","parameters":null,"durations":null,"resolutions":null,)"
            R"("aspectRatios":null,"pricing":null})");
  const json& full = entries[6];
  EXPECT_EQ(full, (json{{"id", "full"},
                        {"name", "full"},
                        {"parameters", {"seed", "size"}},
                        {"durations", {4, 8}},
                        {"resolutions", {"720p"}},
                        {"aspectRatios", {"16:9"}},
                        {"pricing", {{"per_second", "0.1"}}}}));
  EXPECT_TRUE(entries[7]["durations"].is_null());
}

TEST_F(MediaCatalogue, ProviderFailuresHaveTheirMessages) {
  struct Case {
    const char* name;
    test::FakeReply reply;
    const char* message;
  };
  // The 402 row carries a well-formed catalogue, which shows that the status is judged before the
  // body. The 302 row is not reported as an HTTP error: its own body "moved" is parsed, and that
  // fails. The body cut short would be a good catalogue if whole, so its message can come from the
  // broken read alone.
  const Case cases[] = {
      {"no data", {200, {}, R"({"models":[]})"}, "Provider returned no model catalog"},
      {"data not an array", {200, {}, R"({"data":{"id":"x"}})"}, "Provider returned no model catalog"},
      {"an array at the top", {200, {}, R"([{"id":"x"}])"}, "Provider returned no model catalog"},
      {"not JSON", {200, {}, "<html>"}, "Provider returned invalid JSON"},
      {"HTTP 402", {402, {}, R"({"data":[]})"},
       "Provider returned HTTP 402; check this account's model access, balance and parameters"},
      {"HTTP 500", {500, {}, "oops"},
       "Provider returned HTTP 500; check this account's model access, balance and parameters"},
      {"a redirect is not followed", {302, {{"Location", "https://elsewhere.example/"}}, "moved"},
       "Provider returned invalid JSON"},
      {"body cut short", [] {
         test::FakeReply r{200, {}, R"({"data":[{"id":"a"},{"id":"b"}]})"};
         r.close_after = 10;
         return r;
       }(), "Could not read provider response"},
      {"past 48 MiB", [] {
         test::FakeReply r;
         r.generated = max_provider_body + 1;
         return r;
       }(), "Provider response exceeds 48 MiB"},
  };
  for (const auto& c : cases) {
    serve("images", c.reply);
    EXPECT_EQ(models_refused(openrouter_id, "image"), c.message) << c.name;
  }
  // Exactly 48 MiB is read whole (and is no catalogue).
  test::FakeReply at_bound;
  // One byte less than the refused row above. The complaint is now about the content, which shows
  // that the limit is inclusive and the body reached the parser.
  at_bound.generated = max_provider_body;
  serve("images", at_bound);
  EXPECT_EQ(models_refused(openrouter_id, "image"), "Provider returned invalid JSON");
}

TEST(MediaProviderHttp, AuthorizationAndCallErrors) {
  EXPECT_EQ(provider_auth_header("fal", "k1"), "Key k1");
  for (const char* p : {"openrouter", "replicate", "openai-compatible"}) EXPECT_EQ(provider_auth_header(p, "k1"), "Bearer k1");
  // Status 0 stands for no status at all, so it gets the interrupted wording instead of "HTTP 0".
  EXPECT_EQ(provider_call_error(0),
            "Provider connection interrupted. Check the provider dashboard before starting another job");
  EXPECT_EQ(provider_call_error(429),
            "Provider returned HTTP 429; check this account's model access, balance and parameters");

  net::Request get = media_request("GET", "https://x.example/a");
  EXPECT_EQ(get.timeout, std::chrono::seconds(180));
  // 48 * 1024 * 1024 = 50,331,648 bytes, the same bound the provider messages call 48 MiB.
  EXPECT_EQ(get.max_body, 50'331'648u);
  // Zero redirects is what leaves a 302 to be read as an ordinary reply.
  EXPECT_EQ(get.max_redirects, 0);
  EXPECT_TRUE(get.headers.empty());
  net::Request post = media_request("POST", "https://x.example/a", R"({"a":1})");
  // The JSON content type comes with the body; the GET above has no body and so no headers.
  // Authorization is not added here, so a caller that needs it has to add it.
  EXPECT_EQ(post.headers, (net::Headers{{"Content-Type", "application/json"}}));
  EXPECT_EQ(post.body, R"({"a":1})");
}

TEST(MediaProviderHttp, OnlyARequestThatLeftIsAnInterruptedConnection) {
  const std::string interrupted(connection_interrupted_message);
  struct Case {
    const char* name;
    net::NetError error;
    std::string message;
  };
  // The first two rows are both NoReply and differ in the second flag, which marks a request that
  // never left. In the third a status had already arrived, so that status is reported although the
  // body broke off.
  const Case cases[] = {
      {"lost after sending, no status", {net::NetFailure::NoReply, "timed out", 0, false, false, "p.example"},
       interrupted},
      {"never sent", {net::NetFailure::NoReply, "refused", 0, false, true, "p.example"},
       "Could not reach p.example. Nothing was sent."},
      {"a status, then the body broke off", {net::NetFailure::ReadFailed, "reset", 503, false, false, "p.example"},
       "Provider returned HTTP 503; check this account's model access, balance and parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wrapping the error in std::unexpected feeds provider_outcome a failed result directly, so no
    // network is involved.
    auto r = provider_outcome(std::unexpected(c.error));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(MediaProviderHttp, NoServerMeansNothingWasSent) {
  // A port nobody listens on, or a name that never resolves: the request never left, so there is
  // nothing on the provider's dashboard to look for.
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> connect_to;
    std::string message;
  };
  // The first row sends the connection for the usual host to port 9 on the loopback address, yet
  // the message names the host from the URL. The second uses the reserved .invalid domain, which
  // does not resolve.
  const Case cases[] = {
      {"a closed port", std::string(build::openrouter_api_base), {testing::openrouter_host() + ":443:127.0.0.1:9"},
       "Could not reach " + testing::openrouter_host() + ". Nothing was sent."},
      {"a name that never resolves", "https://media.provider.invalid/v1/jobs", {},
       "Could not reach media.provider.invalid. Nothing was sent."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::NetOptions options;
    options.connect_to = c.connect_to;
    // Here the error comes from a real attempt, so this also checks that the HTTP agent marks the
    // request as unsent, which the table above sets by hand.
    auto r = provider_outcome(media_http_agent(options).fetch(media_request("POST", c.url, "{}")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
}

}  // namespace
}  // namespace qd::media
