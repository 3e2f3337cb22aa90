/*
 * Exercises device_request, which forwards a console request to the device API with the stored
 * token added, against a fake HTTPS server. A request passes checks on its url, path, method and
 * claim, then needs a pairing with a token, and only then goes out; the reply comes back as a
 * status, a content type and a base64 body. The server's request log is the second witness: it
 * shows what was sent, or that nothing was. Most tests pair first, because a missing token would
 * otherwise end the request early.
 */
#include "native_social/relay.hpp"

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "support/test_ca.hpp"
#include "fixture.hpp"
#include "native_social/device_state.hpp"
#include "native_social/uploads.hpp"
#include "core/encoding.hpp"
#include "core/vault.hpp"

namespace qd::social {
namespace {

using nlohmann::json;
using testing::SocialTest;
using testing::failure;

class Relay : public SocialTest {
 protected:
  // The base set-up may skip or fail, but that only returns from the base function, so the result
  // has to be checked before going on. The vault is needed because pairing handles a secret. The
  // poll route is shared by most tests; others add their own.
  void SetUp() override {
    SocialTest::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    if (!testing::have_vault()) GTEST_SKIP() << "needs a private keyring session";
    ostrel().route("/api/brisane/device/poll", test::FakeReply{200, {{"Content-Type", "application/json"}}, R"({"jobs":[]})"});
  }
  // Pairs through storage_set, the console's own way in, rather than by planting a file. A failed
  // assertion leaves only this helper, not the test that called it.
  void pair(const std::string& token = "device-token-1") {
    ASSERT_TRUE(storage_set(state_, {{"pairing", {{"device_id", "d1"}, {"token", token}}}}));
  }
  Result<ordered_json> relay(json data) { return device_request(state_, data, services().net); }
  // Appends the path unescaped, so a test can put forbidden characters into it.
  static std::string url(std::string_view path) { return device_api_prefix() + std::string(path); }
};

// The claim travels as X-Job-Token, apart from the device token in Authorization. The body is sent
// as given, while the response body is base64 so that binary media survives in JSON.
TEST_F(Relay, SendsTheTokenAndReturnsTheResponse) {
  pair();
  auto got = relay({{"url", url("poll")}, {"method", "POST"}, {"body", R"({"since":1})"}, {"claim", "job-7"}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->dump(), R"({"status":200,"contentType":"application/json","body":")" + encode_base64(R"({"jobs":[]})") + "\"}");
  auto sent = ostrel().requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/brisane/device/poll");
  EXPECT_EQ(sent.header("Authorization"), "Bearer device-token-1");
  EXPECT_EQ(sent.header("X-Job-Token"), "job-7");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.body, R"({"since":1})");
}

// A method that is missing or not text becomes GET, and a GET drops its body and content type. A
// POST without a text body sends {}, so the server still gets valid JSON; an object as body is not
// serialized.
TEST_F(Relay, MethodAndBodyRules) {
  pair();
  struct Case {
    const char* name;
    json data;
    const char* method;
    const char* body;
    bool has_type;
  };
  const Case cases[] = {
      {"no method is GET", {{"url", url("poll")}}, "GET", "", false},
      {"non-text method is GET", {{"url", url("poll")}, {"method", 5}, {"body", "ignored"}}, "GET", "", false},
      {"bodiless POST sends {}", {{"url", url("poll")}, {"method", "POST"}}, "POST", "{}", true},
      {"non-text body sends {}", {{"url", url("poll")}, {"method", "POST"}, {"body", {{"a", 1}}}}, "POST", "{}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows across the rows, so the count taken before the call is the index of this row's
    // request.
    const std::size_t before = ostrel().request_count();
    ASSERT_TRUE(relay(c.data));
    auto sent = ostrel().requests().at(before);
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.header("Content-Type").has_value(), c.has_type);
    EXPECT_FALSE(sent.header("X-Job-Token").has_value());
  }
}

// The device is paired, so none of these refusals can be blamed on a missing token. A url outside
// the prefix is foreign; one with the prefix but a bad rest is an invalid path, and the bare
// prefix falls in the second group.
TEST_F(Relay, RefusedBeforeAnyRequest) {
  pair();
  struct Case {
    const char* name;
    json data;
    std::string_view message;
  };
  // Percent escapes are refused outright, since %2e%2e would otherwise hide a ".." from the
  // segment check. Line breaks are refused in path and claim because either could start a new
  // header. The NUL row gives its length, 3, or the string would end after "a".
  const Case cases[] = {
      {"no url", json::object(), missing_request_message},
      {"url a number", {{"url", 1}}, missing_request_message},
      {"other host", {{"url", "https://evil.example/api/brisane/device/poll"}}, foreign_api_message},
      {"other path", {{"url", std::string(build::ostrel_origin) + "/api/brisane/other/poll"}}, foreign_api_message},
      {"prefix without its slash", {{"url", std::string(build::ostrel_origin) + "/api/brisane/device"}}, foreign_api_message},
      {"empty path", {{"url", url("")}}, invalid_device_path_message},
      {"221 bytes", {{"url", url(std::string(221, 'p'))}}, invalid_device_path_message},
      {"percent escape", {{"url", url("jobs/%2e%2e/result")}}, invalid_device_path_message},
      {"query", {{"url", url("poll?x=1")}}, invalid_device_path_message},
      {"fragment", {{"url", url("poll#x")}}, invalid_device_path_message},
      {"backslash", {{"url", url("jobs\\1")}}, invalid_device_path_message},
      {"dot segment", {{"url", url("jobs/../account")}}, invalid_device_path_message},
      {"leading dot", {{"url", url("./poll")}}, invalid_device_path_message},
      {"blank", {{"url", url("jobs/ 1")}}, invalid_device_path_message},
      {"line feed", {{"url", url("poll\nHost: x")}}, invalid_device_path_message},
      {"tab", {{"url", url("poll\t")}}, invalid_device_path_message},
      {"lower-case post", {{"url", url("poll")}, {"method", "post"}}, unsupported_method_message},
      {"PUT", {{"url", url("poll")}, {"method", "PUT"}}, unsupported_method_message},
      {"claim 257 bytes", {{"url", url("poll")}, {"claim", std::string(257, 'c')}}, invalid_claim_message},
      {"claim with CR LF", {{"url", url("poll")}, {"claim", "a\r\nX-Other: 1"}}, invalid_claim_message},
      {"claim with NUL", {{"url", url("poll")}, {"claim", std::string("a\0b", 3)}}, invalid_claim_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = relay(c.data);
    ASSERT_FALSE(got);
    EXPECT_EQ(failure(got), c.message);
  }
  // One count for all rows: a single request from any of them would show here.
  EXPECT_EQ(ostrel().request_count(), 0u);
}

// 220 bytes of path and 256 of claim pass where 221 and 257 are refused above. An empty segment,
// as in "jobs//result", is allowed.
TEST_F(Relay, PathAndClaimBoundsAreInclusive) {
  pair();
  const std::string long_path(220, 'p');
  ostrel().route("/api/brisane/device/" + long_path, test::FakeReply{204});
  ostrel().route("/api/brisane/device/jobs//result", test::FakeReply{200});
  EXPECT_EQ(relay({{"url", url(long_path)}}).value()["status"], 204);
  EXPECT_EQ(relay({{"url", url("jobs//result")}, {"method", "POST"}}).value()["status"], 200);
  EXPECT_TRUE(has_dot_segment("a/../b"));
  EXPECT_TRUE(has_dot_segment(".."));
  // Only a segment that is exactly "." or ".." counts; names that merely contain dots do not.
  EXPECT_FALSE(has_dot_segment("a/.b/c.."));
  const std::string claim(256, 'c');
  ASSERT_TRUE(relay({{"url", url("poll")}, {"claim", claim}}));
  EXPECT_EQ(ostrel().requests().back().header("X-Job-Token"), claim);
}

// Any HTTP answer is a success for the relay, and the console judges the status. Only a request
// that gets no usable answer is an error.
TEST_F(Relay, ErrorStatusesAndRedirectsAreResults) {
  pair();
  ostrel().route("/api/brisane/device/gone", test::FakeReply{401, {}, "unpaired"});
  ostrel().route("/api/brisane/device/moved",
                 test::FakeReply{302, {{"Location", "https://elsewhere.example/steal"}}, ""});
  ostrel().route("/api/brisane/device/bare", [](const test::LoggedRequest&) {
    test::FakeReply r{200, {}, ""};
    // Without this flag the fake server would add a type of its own, and the fallback to
    // application/octet-stream would go untested.
    r.no_content_type = true;
    return r;
  });
  auto gone = relay({{"url", url("gone")}});
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ((*gone)["status"], 401);
  EXPECT_EQ((*gone)["body"], encode_base64("unpaired"));
  auto moved = relay({{"url", url("moved")}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ((*moved)["status"], 302);
  // One request for "gone" and one for "moved"; following the redirect could have carried the
  // token to another host.
  EXPECT_EQ(ostrel().request_count(), 2u) << "the redirect was not followed";
  auto bare = relay({{"url", url("bare")}});
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ((*bare)["contentType"], "application/octet-stream");
  EXPECT_EQ((*bare)["body"], "");
}

// The limit is inclusive: exactly the maximum passes and one byte more fails the whole request
// instead of cutting the body short.
TEST_F(Relay, AResponseOverTheMediaLimitFails) {
  pair();
  test::FakeReply big{200};
  big.generated = max_device_response_bytes + 1;
  ostrel().route("/api/brisane/device/big", big);
  test::FakeReply fits{200};
  fits.generated = max_device_response_bytes;
  ostrel().route("/api/brisane/device/fits", fits);
  EXPECT_EQ(failure(relay({{"url", url("big")}})), response_too_large_message);
  auto got = relay({{"url", url("fits")}});
  ASSERT_TRUE(got) << got.error();
  // Base64 turns each started group of three bytes into four characters: 4 bytes give (4 + 2) / 3
  // = 2 groups, so 8 characters.
  EXPECT_EQ((*got)["body"].get_ref<const std::string&>().size(), (max_device_response_bytes + 2) / 3 * 4);
}

// The steps share one vault and one state file, so their order matters. The file decides first
// whether the device is paired, and a token left in the vault does not revive a pairing that is
// null or absent.
TEST_F(Relay, WithoutAValidTokenNothingIsSent) {
  // No pairing at all.
  EXPECT_EQ(failure(relay({{"url", url("poll")}})), not_paired_message);
  // The vault still holds a token, but the file says the device was unpaired.
  ASSERT_TRUE(vault_write_secret(device_token_account, std::string("stale-token")));
  plant_state(R"({"pairing":null})");
  EXPECT_EQ(failure(relay({{"url", url("poll")}})), not_paired_message);
  plant_state(R"({"scheduleEnabled":true})");
  EXPECT_EQ(failure(relay({{"url", url("poll")}})), not_paired_message);
  // A pairing whose token is neither in the vault nor in the file.
  ASSERT_TRUE(vault_write_secret(device_token_account, std::nullopt));
  plant_state(R"({"pairing":{"device_id":"d1"}})");
  EXPECT_EQ(failure(relay({{"url", url("poll")}})), not_paired_message);
  // A file that cannot be parsed has its own message, so damage is not mistaken for an unpaired
  // device.
  plant_state("{broken");
  EXPECT_EQ(failure(relay({{"url", url("poll")}})), state_needs_recovery_message);
  EXPECT_EQ(ostrel().request_count(), 0u);
}

// The token is planted in the file directly, bypassing storage_set, and still reaches the
// Authorization header.
TEST_F(Relay, ALegacyFileTokenIsUsed) {
  plant_state(R"({"pairing":{"device_id":"d1","token":"legacy-token"}})");
  ASSERT_TRUE(relay({{"url", url("poll")}}));
  EXPECT_EQ(ostrel().requests().at(0).header("Authorization"), "Bearer legacy-token");
}

TEST_F(Relay, AClosedPortIsUnreachable) {
  pair();
  // Maps the API host to port 1 on loopback, where no server is expected, so the connection itself
  // fails.
  auto closed = device_request(state_, {{"url", url("poll")}}, net::NetOptions{{}, {testing::ostrel_host() + ":443:127.0.0.1:1"}});
  EXPECT_EQ(failure(closed), unreachable_message);
}

// The certificate names the right host, so only its unknown issuer can cause the refusal. The
// handshake fails before any HTTP is sent, which keeps the Authorization header from reaching the
// impostor.
TEST_F(Relay, APeerWithAnUntrustedCertificateIsUnreachable) {
  pair();
  auto stranger = test::TestCa::create("Somebody else's CA").value();
  auto impostor = test::FakeHttps::start(stranger.issue({testing::ostrel_host()}).value()).value();
  impostor->route("/api/brisane/device/poll", test::FakeReply{200});
  auto got = device_request(state_, {{"url", url("poll")}},
                            net::NetOptions{{}, {testing::ostrel_host() + ":443:127.0.0.1:" + std::to_string(impostor->port())}});
  EXPECT_EQ(failure(got), unreachable_message);
  EXPECT_EQ(impostor->request_count(), 0u) << "the token never went out";
}

}  // namespace
}  // namespace qd::social
