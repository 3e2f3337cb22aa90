// The service proxy and the account check against loopback fakes reached under the maker's
// host names, with certificates from a test root.
#include <httplib.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "cli_fixture.hpp"
#include "quelmaris_cli/auth_status.hpp"
#include "quelmaris_cli/service_proxy.hpp"
#include "support/fake_https.hpp"
#include "support/files.hpp"
#include "support/test_ca.hpp"

namespace qd::cli::test {
namespace {

using qd::test::FakeHttps;
using qd::test::FakeReply;
using namespace std::chrono_literals;

// Built on first use and then shared by the tests, so the root that the environment trusts is the
// one that signs the fake's certificate. If the root cannot be made, value() throws.
const qd::test::TestCa& ca() {
  static qd::test::TestCa root = qd::test::TestCa::create().value();
  return root;
}

// Starts one HTTPS fake for each test and routes the service's real host names to it, so that the
// code under test uses its normal URLs and still verifies certificates. Tests add routes to the
// fake and pass net_ along as the network options.
class ServiceTest : public CliTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.trust_only(ca()));
    // The certificate also covers the foreign host. A request refused for that host is therefore
    // refused by the host rule and not by a failed certificate check.
    auto fake = FakeHttps::start(ca().issue({build::tarsk_host, build::api_host, "elsewhere.example"}).value());
    ASSERT_TRUE(fake) << fake.error();
    fake_ = std::move(*fake);
    // Every name on port 443 of the fake, and the Tarsk host's port 8443 too.
    for (const char* host : {build::tarsk_host, build::api_host, "elsewhere.example"})
      net_.connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(fake_->port()));
    net_.connect_to.push_back(std::string(build::tarsk_host) + ":8443:127.0.0.1:" + std::to_string(fake_->port()));
    // The name with a trailing dot is a different string to the mapping, so it needs an entry of
    // its own.
    net_.connect_to.push_back(std::string(build::tarsk_host) + ".:443:127.0.0.1:" + std::to_string(fake_->port()));
    net_.connect_timeout = 5s;
  }
  std::string tarsk(std::string_view path = "") const { return "https://" + std::string(build::tarsk_host) + std::string(path); }

  std::unique_ptr<FakeHttps> fake_;
  net::NetOptions net_;
};

// ---- proxy ----

TEST(TokenServiceUrl, HostRule) {
  const std::string t = build::tarsk_host;
  struct Case {
    std::string url;
    bool expected;
  } cases[] = {
      {"https://" + t + "/api", true},
      {"  https://" + t + "  ", true},
      {"https://" + std::string(build::fenmoor_host) + "/x", true},
      {"https://" + std::string(build::skyrel_host), true},
      {"https://" + std::string(build::gateway_host) + "/", true},
      {"https://" + std::string(build::api_host) + "/", true},
      {"https://TARSK.QUELMARIS.EXAMPLE./x", t == "tarsk.quelmaris.example"},
      {"https://" + t + ":8443/x", true},
      {"https://" + t + "../x", true},
      {"HTTPS://" + t + "/x", false},
      {"http://" + t + "/x", false},
      {"https://user@" + t + "/x", false},
      {"https://" + t + "?q=1", false},
      {"https://" + t + "#f", false},
      {"https:///x", false},
      {"https://" + t + ".evil.example/", false},
      {"https://evil.example/" + t, false},
  };
  // The expectation for the spelled-out upper-case host depends on the configured name, so that
  // row holds for either configuration.
  for (const auto& c : cases) EXPECT_EQ(is_token_service_url(c.url), c.expected) << c.url;
}

TEST_F(ServiceTest, ProxyTable) {
  fake_->route("/echo", FakeReply{200, {{"Content-Type", "application/json"}}, R"({"fine":true})"});
  fake_->route("/missing", FakeReply{404, {{"Content-Type", "application/json"}}, R"({"error":"no such thing"})"});
  // The size is generated by the fake; 11 MiB lies above what the proxy keeps, so the expected
  // body is empty while the status stays 200.
  fake_->route("/large", FakeReply{.status = 200, .generated = 11 * 1024 * 1024});
  // The byte e9 opens a three-byte sequence in UTF-8, and nothing follows it here, so the text is
  // invalid and the proxy returns an empty body.
  fake_->route("/latin1", FakeReply{200, {}, std::string("caf\xe9")});
  // The target is on an accepted host, so a proxy that followed redirects would show up in the
  // request list checked at the end.
  fake_->route("/moved", FakeReply{302, {{"Location", "https://" + std::string(build::tarsk_host) + "/redirected"}}, ""});
  // A case has either a failure text or a response. The empty sent_method separately says that the
  // request must not have reached the fake at all.
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    std::optional<std::string> token;
    std::optional<std::string> body;
    std::string failure;             // empty: a response
    std::string response;            // its JSON text
    std::string sent_method;         // the request the fake saw; empty: none
  };
  const std::string refused = "Refusing to send Quelmaris auth token to a non-Quelmaris HTTPS host";
  // Methods are accepted in any case and sent in capitals, and PATCH is not among the supported
  // ones. The host rule applies just when there is a token: the foreign host is refused with "tok"
  // but answered with an empty token, which counts as none. An HTTP error status is still a
  // response, with ok false and its body kept.
  const std::vector<Case> cases = {
      {"delete", "delete", tarsk("/echo"), std::nullopt, std::nullopt, "", R"({"ok":true,"status":200,"body":"{\"fine\":true}"})", "DELETE"},
      {"patch", "patch", tarsk("/echo"), std::nullopt, std::nullopt, "Unsupported HTTP method: PATCH", "", ""},
      {"upper-case scheme", "GET", "HTTPS://" + std::string(build::tarsk_host) + "/echo", "tok", std::nullopt, refused, "", ""},
      {"user info", "GET", "https://me@" + std::string(build::tarsk_host) + "/echo", "tok", std::nullopt, refused, "", ""},
      {"plain http", "GET", "http://" + std::string(build::tarsk_host) + "/echo", "tok", std::nullopt, refused, "", ""},
      {"other host", "GET", "https://elsewhere.example/echo", "tok", std::nullopt, refused, "", ""},
      {"CR LF token", "GET", tarsk("/echo"), "tok\r\nX-Evil: 1", std::nullopt,
       "Refusing to send a malformed Quelmaris auth token", "", ""},
      {"token one byte over the cap", "GET", tarsk("/echo"), std::string(max_token_bytes + 1, 't'), std::nullopt,
       "Refusing to send a malformed Quelmaris auth token", "", ""},
      {"70,000-byte token", "GET", tarsk("/echo"), std::string(70'000, 't'), std::nullopt,
       "Refusing to send a malformed Quelmaris auth token", "", ""},
      {"empty token", "GET", "https://elsewhere.example/echo", "", std::nullopt, "", R"({"ok":true,"status":200,"body":"{\"fine\":true}"})", "GET"},
      {"404 body", "GET", tarsk("/missing"), std::nullopt, std::nullopt, "",
       R"({"ok":false,"status":404,"body":"{\"error\":\"no such thing\"}"})", "GET"},
      {"11 MiB", "GET", tarsk("/large"), std::nullopt, std::nullopt, "", R"({"ok":true,"status":200,"body":""})", "GET"},
      {"invalid UTF-8", "GET", tarsk("/latin1"), std::nullopt, std::nullopt, "", R"({"ok":true,"status":200,"body":""})", "GET"},
      {"redirect not followed", "GET", tarsk("/moved"), "tok", std::nullopt, "", R"({"ok":false,"status":302,"body":""})", "GET"},
  };
  for (const auto& c : cases) {
    // Requests add up over the table, so the checks below look at the growth made by this case.
    const std::size_t before = fake_->request_count();
    auto r = proxy_http_request(c.method, c.url, c.token, c.body, net_);
    if (!c.failure.empty()) {
      EXPECT_EQ(error_of(r), c.failure) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      // Compared as text, so the order of the keys counts as well as their values.
      EXPECT_EQ(write_http_proxy_response(*r).dump(), c.response) << c.name;
    }
    const auto seen = fake_->requests();
    if (c.sent_method.empty()) {
      // A refusal has to come before anything is sent, since the token would travel with the first
      // request.
      EXPECT_EQ(seen.size(), before) << c.name << ": the server must see nothing";
      continue;
    }
    ASSERT_EQ(seen.size(), before + 1) << c.name;
    EXPECT_EQ(seen.back().method, c.sent_method) << c.name;
    EXPECT_EQ(seen.back().header("Accept"), "application/json") << c.name;
    // No case in this table carries a body, and without one there must be no content type.
    EXPECT_FALSE(seen.back().header("Content-Type")) << c.name;
    // An empty token must leave no trace in either header, not even a bare "Bearer ".
    if (!c.token || c.token->empty()) {
      EXPECT_FALSE(seen.back().header("Authorization")) << c.name;
      EXPECT_FALSE(seen.back().header("Cookie")) << c.name;
    }
  }
  // The redirect's target was never asked for.
  for (const auto& req : fake_->requests()) EXPECT_NE(req.target, "/redirected");
}

TEST_F(ServiceTest, TokenAtTheCapIsNotRefused) {
  // Exactly the cap, one byte less than the shortest length refused in the table, so the limit
  // itself is still allowed.
  auto r = proxy_http_request("GET", tarsk("/echo"), std::string(max_token_bytes, 't'), std::nullopt, net_);
  // The fake's header-line limit is below the cap, so what it answers is its own affair; the
  // proxy must have sent the request.
  if (!r) EXPECT_NE(r.error(), malformed_token_message);
  else EXPECT_GT(r->status, 0);
}

// The host rule accepts these spellings, and here they must also work as real requests. The
// mappings made in SetUp lead the upper-case name, port 8443 and the trailing dot to the same
// fake.
TEST_F(ServiceTest, ProxySendsTokenToAcceptedHostForms) {
  fake_->route("/me", FakeReply{200, {}, "me"});
  const std::string host = build::tarsk_host;
  std::string upper = host;
  // toupper is defined for values of unsigned char, so a plain char, which may be negative, is
  // converted first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& url : {"https://" + upper + "/me", "https://" + host + ":8443/me", "https://" + host + "./me"}) {
    auto r = proxy_http_request("GET", url, "secret-token", std::nullopt, net_);
    ASSERT_TRUE(r) << url << ": " << r.error();
    EXPECT_EQ(r->body, "me") << url;
    const auto seen = fake_->requests().back();
    // The token travels twice, as a bearer header and as a cookie, and both must carry the same
    // text.
    EXPECT_EQ(seen.header("Authorization"), "Bearer secret-token") << url;
    EXPECT_EQ(seen.header("Cookie"), "quelmaris-auth-token=secret-token") << url;
  }
  // An empty body is still a body: it goes with its content type.
  auto posted = proxy_http_request("post", "https://" + host + "/me", std::nullopt, std::string(), net_);
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(fake_->requests().back().method, "POST");
  EXPECT_EQ(fake_->requests().back().header("Content-Type"), "application/json");
  EXPECT_EQ(fake_->requests().back().body, "");
}

TEST_F(ServiceTest, PlainHttpOnlyWithoutToken) {
  httplib::Server plain;
  // The handler counts on a server thread while the test reads the value, so it has to be atomic.
  std::atomic<int> hits{0};
  plain.Get("/plain", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("plain ok", "text/plain");
  });
  // The port is bound before the thread starts, so its number is known for the mapping below.
  const int port = plain.bind_to_any_port("127.0.0.1");
  std::thread server([&] { plain.listen_after_bind(); });
  // A copy, so that the mapping for port 80 stays within this test.
  net::NetOptions options = net_;
  options.connect_to.push_back(std::string(build::tarsk_host) + ":80:127.0.0.1:" + std::to_string(port));
  const std::string url = "http://" + std::string(build::tarsk_host) + "/plain";
  auto with_token = proxy_http_request("GET", url, "tok", std::nullopt, options);
  EXPECT_EQ(error_of(with_token), "Refusing to send Quelmaris auth token to a non-Quelmaris HTTPS host");
  // Zero hits show that the refusal came before the connection, not after a failed exchange.
  EXPECT_EQ(hits.load(), 0);
  auto without = proxy_http_request("GET", url, std::nullopt, std::nullopt, options);
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(without->body, "plain ok");
  EXPECT_EQ(hits.load(), 1);
  // Stopping ends the listen call on the other thread, which lets the join return. The thread must
  // be joined before its object is destroyed, or the process is terminated.
  plain.stop();
  server.join();
  // Nothing listening: no reply at all.
  auto refused = proxy_http_request("GET", url, std::nullopt, std::nullopt, options);
  // Just the prefix is fixed, because the rest describes the network error and may differ.
  EXPECT_TRUE(error_of(refused).starts_with("Request failed: ")) << error_of(refused);
}

// ---- account check ----

class AuthStatusTest : public ServiceTest {
 protected:
  // Writes the session file into the test's home; the next check reads it, so a test can change
  // the session between calls.
  void session(std::string_view text) { qd::test::put_file(env_.home() / ".quelmaris/config.json", text); }
  // Copies net_ at the time of the call, so changes a test makes to the mappings take effect with
  // the next check. The explicit agent path leaves PATH out of the matter.
  AuthStatus status(bool verify, std::chrono::milliseconds timeout = 8000ms) {
    AuthCheckSettings settings;
    settings.net = net_;
    settings.timeout = timeout;
    return cli_auth_status(verify, agent_.path().string(), cache_, settings);
  }
  // The fixture's environment is a base member and already exists when this initializer runs,
  // which is before SetUp.
  FakeProgram agent_ = FakeProgram::agent(env_.root() / "bin", "1.13.45");
};

TEST_F(AuthStatusTest, VerifiedAgainstTheAccountInterface) {
  // The blanks around the token are deliberate: the headers checked below must carry "tok-1"
  // without them. The plan "free" is the value to fall back on when the service gives no usable
  // answer.
  session(R"({"authToken":" tok-1 ","email":"ada@example.com","userId":"u1","plan":"free"})");
  const std::string base = "https://" + std::string(build::tarsk_host);
  struct Case {
    const char* name;
    FakeReply reply;
    std::string expected;
  };
  // Builds the whole expected JSON text, so key order matters. The plan is passed as JSON, with
  // its quotes, while the message is quoted here.
  auto expect = [&](bool authed, const char* plan, bool admin, bool master, const char* message) {
    return std::string(R"({"cliInstalled":true,"hasToken":true,"authenticated":)") + (authed ? "true" : "false") +
           R"(,"email":"ada@example.com","userId":"u1","plan":)" + plan + R"(,"isAdmin":)" + (admin ? "true" : "false") +
           R"(,"isMasterAdmin":)" + (master ? "true" : "false") + R"(,"apiUrl":")" + base + R"(","modelsApiUrl":")" +
           build::api_origin + R"(","message":")" + message + R"("})";
  };
  const char* in = "Logged in as ada@example.com";
  const char* expired = "Your Tarsk session expired or was rejected. Sign in again in Settings.";
  // Just 401 and 403 end the session. Any other outcome keeps the user signed in with the plan
  // from the session file, even the 500 whose body names "pro". Only a readable 200 replaces the
  // plan and the flags.
  const std::vector<Case> cases = {
      {"200 with flags", FakeReply{200, {}, R"({"subscription":{"plan":"pro","isAdmin":true,"isMasterAdmin":false}})"},
       expect(true, "\"pro\"", true, false, in)},
      {"not JSON", FakeReply{200, {}, "<html>"}, expect(true, "\"free\"", false, false, in)},
      // What the strict reader refuses is no answer either.
      {"a key given twice", FakeReply{200, {}, R"({"subscription":{"plan":"pro","plan":"team"}})"},
       expect(true, "\"free\"", false, false, in)},
      {"nested past the limit",
       FakeReply{200, {}, R"({"subscription":{"plan":"pro"},"x":)" + std::string(600, '[') + std::string(600, ']') + "}"},
       expect(true, "\"free\"", false, false, in)},
      {"401", FakeReply{401, {}, ""}, expect(false, "\"free\"", false, false, expired)},
      {"403", FakeReply{403, {}, ""}, expect(false, "\"free\"", false, false, expired)},
      {"500", FakeReply{500, {}, R"({"subscription":{"plan":"pro","isAdmin":true}})"}, expect(true, "\"free\"", false, false, in)},
      {"11 MiB", FakeReply{.status = 200, .generated = 11 * 1024 * 1024}, expect(true, "\"free\"", false, false, in)},
  };
  for (const auto& c : cases) {
    // The same path is given a new reply for each case before the check asks for it.
    fake_->route("/api/user/subscription", c.reply);
    EXPECT_EQ(write_auth_status(status(true)).dump(), c.expected) << c.name;
    // Read after the check above has run, so the last request is the one it made.
    const auto seen = fake_->requests().back();
    EXPECT_EQ(seen.method, "GET") << c.name;
    EXPECT_EQ(seen.header("Authorization"), "Bearer tok-1") << c.name;
    EXPECT_EQ(seen.header("Cookie"), "quelmaris-auth-token=tok-1") << c.name;
    EXPECT_EQ(seen.header("Accept"), "application/json") << c.name;
  }
  // verify false: no request at all.
  const std::size_t before = fake_->request_count();
  EXPECT_EQ(write_auth_status(status(false)).dump(), expect(true, "\"free\"", false, false, in));
  // An unchanged count is the proof, since the result alone looks like that of a check whose
  // answer was unusable.
  EXPECT_EQ(fake_->request_count(), before);
}

TEST_F(AuthStatusTest, NoReplyKeepsTheSessionValid) {
  // This session uses the other accepted shape, with "token" at the top and the email and id
  // inside "user".
  session(R"({"token":"tok","user":{"email":"bo@example.com","id":"u2"}})");
  // Past the 8 s limit: the one real wait of these tests.
  fake_->route("/api/user/subscription", FakeReply{.status = 200, .body = "{}", .gate = "slow"});
  const auto started = std::chrono::steady_clock::now();
  auto slow = status(true);
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound sits 100 ms under the 8 s limit to allow for timer rounding. The upper one
  // shows that the check gave up by itself, since the gate is still closed at this point.
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 14s);
  fake_->release("slow");
  EXPECT_TRUE(slow.authenticated);
  EXPECT_EQ(slow.email, "bo@example.com");
  EXPECT_EQ(slow.user_id, "u2");
  EXPECT_EQ(slow.message, "Logged in as bo@example.com");
  // Refused connection: nothing listens where the host now leads.
  net_.connect_to = {std::string(build::tarsk_host) + ":443:127.0.0.1:1"};
  auto refused = status(true);
  // A refused connection says nothing about the token, so the user remains signed in, but without
  // admin rights.
  EXPECT_TRUE(refused.authenticated);
  EXPECT_FALSE(refused.is_admin);
}

TEST_F(AuthStatusTest, ServiceUrlRuleAndMessages) {
  const std::string tarsk_host = build::tarsk_host;
  std::string upper = tarsk_host;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An address from the session is kept or replaced by the default as a whole. A port or user info
  // leads to the default, so this is stricter than the proxy's host rule, which allows a port. A
  // kept address loses its outer blanks and trailing slashes but not its capitals: "/v2//" becomes
  // "/v2".
  struct Case {
    std::string api_url;
    std::string expected;
  } cases[] = {
      {"https://elsewhere.example", build::tarsk_origin},
      {"https://" + tarsk_host + ":8443", build::tarsk_origin},
      {"https://me@" + tarsk_host, build::tarsk_origin},
      {"  https://" + upper + "/v2//  ", "https://" + upper + "/v2"},
      {"   ", build::tarsk_origin},
  };
  for (const auto& c : cases) {
    // The models address is on a foreign host and is still kept, with only its final slash
    // removed.
    session(json{{"authToken", "t"}, {"apiUrl", c.api_url}, {"models_api_url", "https://models.example/x/"}}.dump());
    auto s = status(false);
    EXPECT_EQ(s.api_url, c.expected) << c.api_url;
    EXPECT_EQ(s.models_api_url, "https://models.example/x");
    // The session has no email, so the message uses a general name.
    EXPECT_EQ(s.message, "Logged in as Quelmaris user");
  }
  // A kept upper-case host with a path is what the check requests.
  fake_->route("/v2/api/user/subscription", FakeReply{200, {}, R"({"subscription":{"plan":"team"}})"});
  session(json{{"authToken", "t"}, {"apiUrl", "https://" + upper + "/v2"}}.dump());
  // "team" exists solely in the reply on the "/v2" route, so seeing it proves that the path was
  // kept in front of the endpoint.
  EXPECT_EQ(status(true).plan, "team");

  // A token with a line break counts as none.
  session(R"({"authToken":"a\nb","email":"x@example.com"})");
  auto broken = status(false);
  EXPECT_FALSE(broken.has_token);
  EXPECT_EQ(broken.message, "Sign in to Tarsk in Settings to use the V3 agent. Your Velm account is connected separately.");
  // The separate token lookup must apply the same rule, or other callers would still get the
  // broken token.
  EXPECT_FALSE(quelmaris_auth_token());

  // Not installed, even with a token: all false, the install message.
  session(R"({"authToken":"t","email":"x@example.com"})");
  EXPECT_EQ(quelmaris_auth_token(), "t");
  AuthCheckSettings settings;
  settings.net = net_;
  // The session is valid and the token readable, yet a missing program decides the result first:
  // the token, the email and the user id are reported as absent, and the addresses are the
  // defaults.
  auto missing = cli_auth_status(true, "/no/such/quelmaris", cache_, settings);
  EXPECT_EQ(write_auth_status(missing).dump(),
            std::string(R"({"cliInstalled":false,"hasToken":false,"authenticated":false,"email":null,"userId":null,)") +
                R"("plan":null,"isAdmin":false,"isMasterAdmin":false,"apiUrl":")" + build::tarsk_origin +
                R"(","modelsApiUrl":")" + build::api_origin + R"(","message":"Quelmaris CLI not found. Install from: )" +
                build::cli_download_page_url + R"("})");
}

}  // namespace
}  // namespace qd::cli::test
