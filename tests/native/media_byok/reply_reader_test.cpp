// Reading only the members that are used out of a JSON text, and the bounds of what is kept: as
// the reader itself, through media_models, and in the result a job keeps.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "build_config.hpp"
#include "fixture.hpp"
#include "media_byok/adapters.hpp"
#include "media_byok/catalogue.hpp"
#include "media_byok/outputs.hpp"
#include "media_byok/provider_http.hpp"
#include "media_byok/reply_reader.hpp"

namespace qd::media {
namespace {

using S = ReplyShape;

// Folds success and failure into one string so that a table can compare either. The bare words
// cannot be mistaken for a result, because a JSON string would be dumped with its quotes.
std::string kept(std::string_view text, const ReplyShape& shape) {
  auto r = read_json_part(text, shape);
  if (!r) return r.error() == ReplyFault::TooMany ? "too many" : "invalid";
  return r->dump();
}

TEST(MediaReplyReader, KeepsWhatTheShapeNamesAndStandsInForTheRest) {
  // The array shape keeps at most two elements, and one of the wrong kind still uses a place:
  // ["x",3,"y","z"] becomes ["x",false], with y and z dropped.
  const ReplyShape member_kinds = S::object({{"t", S::text()}, {"p", S::present()}, {"a", S::any()},
                                             {"l", S::array(2, S::text())}, {"o", S::object({{"x", S::any()}})}});
  struct Case {
    const char* text;
    // Held by reference, and the last row passes a temporary. Brace initialisation of the array
    // extends that temporary's life to match cases; copying the rows into another container would
    // not.
    const ReplyShape& shape;
    const char* kept;
  };
  // The true argument lets this shape also accept an array, where member_kinds reads one as false.
  // In the array form the skipped b leaves null, so c stays at index 2, and the surplus 4 and 5
  // together leave a single true at the end.
  const ReplyShape record = S::object({{"a", S::text()}, {"b", S::skip()}, {"c", S::text()}}, true);
  const Case cases[] = {
      // Strings stay; null stays null; anything else of the wrong kind reads as false.
      {R"({"t":"s","p":"s","a":"s","l":"s","o":"s"})", member_kinds, R"({"a":"s","l":false,"o":false,"p":true,"t":"s"})"},
      {R"({"t":null,"p":null,"a":null,"l":null,"o":null})", member_kinds,
       R"({"a":null,"l":null,"o":null,"p":null,"t":null})"},
      {R"({"t":5,"p":{"deep":[[1]]},"a":{"k":[1,{"m":2}]},"l":["x",3,"y","z"],"o":{"x":[1],"y":[2]}})", member_kinds,
       R"({"a":{"k":[1,{"m":2}]},"l":["x",false],"o":{"x":[1]},"p":true,"t":false})"},
      {R"({"other":[1,2,3]})", member_kinds, "{}"},
      {R"([1,2])", member_kinds, "false"},
      {"7", member_kinds, "false"},
      // Key order and unread keys make no difference; the array form keeps positions.
      {R"({"c":"3","z":{},"a":"1","b":"2"})", record, R"({"a":"1","c":"3"})"},
      {R"(["1","2","3"])", record, R"(["1",null,"3"])"},
      {R"(["1","2","3",4,5])", record, R"(["1",null,"3",true])"},
      {R"({"x":[1,2]})", S::skip(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(kept(c.text, c.shape), c.kept) << c.text;
}

// Reducing a value and then collecting its URLs must give the same list as collecting from the
// full value. A change to how either side walks nested url members or lists therefore has to be
// made in both.
TEST(MediaReplyReader, FindsUrlsAsTheDownloadDoes) {
  const char* values[] = {
      R"("https://a.example/1")",
      R"("http://a.example/1")",
      R"({"url": {"url": {"url": "https://a.example/deep"}}})",
      R"({"url": {"href": "https://a.example/x"}})",
      R"({"href": "https://a.example/x", "url": "https://a.example/y"})",
      R"([{"url": "https://a.example/1"}, "https://a.example/2", ["https://a.example/3", 7, null], "ftp://x"])",
      R"({"url": ["https://a.example/1", {"url": "https://a.example/2"}]})",
      R"([["https://a/1","https://a/2"],"https://a/3","https://a/4","https://a/5","https://a/6","https://a/7","https://a/8","https://a/9"])",
      R"(42)",
      R"(null)",
  };
  // The longest row holds nine URLs in eight outer elements, so counting elements instead of URLs
  // would give a different total.
  const ReplyShape shape = S::object({{"u", S::urls(max_items_per_source)}});
  for (const char* v : values) {
    const std::string text = std::string(R"({"u":)") + v + "}";
    auto part = read_json_part(text, shape);
    ASSERT_TRUE(part) << v;
    EXPECT_EQ(collect_output_urls(part->at("u")), collect_output_urls(json::parse(v))) << v;
    EXPECT_LE(part->at("u").size(), max_items_per_source) << v;
  }
}

// Syntax and depth are checked across the whole text, even in parts the shape does not name.
// Repeated keys and the count of values matter only in what is kept.
TEST(MediaReplyReader, TheWholeTextIsCheckedAndOnlyTheKeptPartIsBounded) {
  const ReplyShape status = S::object({{"status", S::text()}, {"a", S::any()}});
  // The outer object is itself a level: with 511 arrays inside it the depth is 512, which passes,
  // and one more array makes 513.
  const std::string deep_ok = R"({"x":)" + std::string(511, '[') + std::string(511, ']') + "}";
  const std::string too_deep = R"({"x":)" + std::string(512, '[') + std::string(512, ']') + "}";
  // Builds an object whose member a lists n zeros, so numbers(3) gives {"a":[0,0,0]}. That is n +
  // 2 values once the object and the array are counted.
  const auto numbers = [](std::size_t n) {
    std::string text = R"({"a":[)";
    for (std::size_t i = 0; i < n; ++i) text += i ? ",0" : "0";
    return text + "]}";
  };
  struct Case {
    const char* name;
    std::string text;
    // Null means the text must be accepted but its long dump is not compared.
    const char* kept;
  };
  const Case cases[] = {
      {"a syntax fault in a part not read", R"({"status":"ok","x":[1,}])", "invalid"},
      {"text after the value", R"({"status":"ok"} {})", "invalid"},
      {"a read key twice", R"({"status":"ok","status":"failed"})", "invalid"},
      {"a key twice inside a kept value", R"({"a":{"k":1,"k":2}})", "invalid"},
      {"a key twice where nothing is read", R"({"x":{"k":1,"k":2},"status":"ok"})", R"({"status":"ok"})"},
      {"512 levels", deep_ok, "{}"},
      {"513 levels, none of them read", too_deep, "invalid"},
      // The object, the array and the numbers are the values kept.
      {"the most values kept", numbers(max_kept_values - 2), nullptr},
      {"one value more", numbers(max_kept_values - 1), "too many"},
      {"as many values not read", R"({"x":)" + numbers(2 * max_kept_values) + "}", "{}"},
  };
  for (const auto& c : cases) {
    const std::string got = kept(c.text, status);
    if (c.kept) EXPECT_EQ(got, c.kept) << c.name;
    else EXPECT_TRUE(got != "invalid" && got != "too many") << c.name << ": " << got;
  }
}

// A job keeps only what its download reads, and only what a receipt can hold.
TEST(MediaReplyReader, AKeptResultHoldsTheOutputMembersWithinTheReceiptLimit) {
  // Takes a reply along the same path as a submission: reduced by the submission shape, then
  // applied to a job. Returns the error text, empty on success, with whatever result the job then
  // holds. A new job each time keeps one call from affecting the next.
  const auto submitted = [](const std::string& text) {
    Job job;
    job.request = Request{"3b241101-e2bb-4255-8caf-4136c566a962", "9a7b330a-a736-41e5-9b4b-9c1d1f0e5a11", "image",
                          "m", "x", json::object()};
    job.status = "submitting";
    // ASSERT macros return void, so they cannot be used in a lambda that returns a value.
    auto reply = read_json_part(text, submission_reply_shape());
    EXPECT_TRUE(reply);
    auto applied = apply_submission_reply(job, Profile{"p", "l", "openrouter", "https://o.example/v1"}, *reply);
    return std::make_pair(applied ? std::string() : applied.error(), job.result);
  };
  auto [message, result] = submitted(
      R"({"created":5,"usage":{"tokens":[1,[2,[3]]]},"data":[{"b64_json":"aGk=","revised_prompt":"p"},{"url":"https://h/1","size":"1024x1024"},7]})");
  EXPECT_EQ(message, "");
  // Usage, created, revised_prompt and size are gone, while the stray 7 stays as false so that the
  // list keeps its three positions.
  EXPECT_EQ(result, json::parse(R"({"data":[{"b64_json":"aGk="},{"url":"https://h/1"},false]})"));

  // The compact result at the limit is kept; one byte more is refused, and nothing is kept.
  const std::string head = R"({"data":[{"b64_json":")", tail = R"("}]})";
  // Head and tail are already compact and hold only kept members, and each A is dumped as one
  // byte, so the input is exactly as long as the stored result. They take 22 and 4 bytes, leaving
  // the limit less 26 for the data.
  const std::size_t fits = max_kept_result_bytes - head.size() - tail.size();
  std::tie(message, result) = submitted(head + std::string(fits, 'A') + tail);
  EXPECT_EQ(message, "");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->dump().size(), max_kept_result_bytes);
  std::tie(message, result) = submitted(head + std::string(fits + 1, 'A') + tail);
  EXPECT_EQ(message, result_too_large_message);
  EXPECT_EQ(result, std::nullopt);
}

// Adds nothing to the fixture but gives the test a suite name of its own.
class MediaModelsBound : public testing::MediaTest {};

// The reply is well-formed and has status 200, so only the number of kept values can cause the
// refusal. The profile and the route must both be in place before the command runs.
TEST_F(MediaModelsBound, ACatalogueKeepingTooManyValuesIsRefused) {
  constexpr const char* profile = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  plant_profiles({{profile, "Router", "openrouter", build::openrouter_api_base}});
  std::string many = R"({"data":[{"id":"m","pricing_skus":[)";
  // The numbers alone reach the limit, and the objects and lists around them take the count past
  // it. They count because the catalogue keeps pricing_skus; values under an unread key would not.
  for (std::size_t i = 0; i < max_kept_values; ++i) many += i ? ",1" : "1";
  many += "]}]}";
  fake_->route(testing::openrouter_path() + "/images/models",
               test::FakeReply{200, {{"Content-Type", "application/json"}}, many});
  EXPECT_EQ(refused("media_models", json{{"profileId", profile}, {"kind", "image"}}), provider_too_many_values_message);
}

}  // namespace
}  // namespace qd::media
