#include "net/https_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "net_fixture.hpp"
#include "support/connect_proxy.hpp"
#include "support/ports.hpp"

namespace qd::net::testing {

namespace {

using namespace std::chrono_literals;
using test::FakeReply;

const char* kind_name(NetFailure k) {
  switch (k) {
    case NetFailure::Refused: return "Refused";
    case NetFailure::NoReply: return "NoReply";
    case NetFailure::ReadFailed: return "ReadFailed";
    case NetFailure::TooLarge: return "TooLarge";
    case NetFailure::Redirect: return "Redirect";
  }
  return "?";
}

// Who answers the request of a case.
enum class Peer { Trusted, UntrustedRoot, WrongName, Nobody };

struct OutcomeCase {
  const char* name;
  Peer peer;
  FakeReply reply;  // served at /t
  std::uint64_t max_body;
  std::chrono::milliseconds timeout;
  // Expected: a status and body size, or a failure kind (with the status that had arrived).
  std::optional<NetFailure> failure;
  long status;
  std::size_t body_size;
};

FakeReply sized(std::size_t n) {
  FakeReply r;
  r.body = std::string(n, 'x');
  return r;
}

FakeReply gzipped(std::size_t n) {
  FakeReply r;
  r.body = std::string(n, 'z');
  r.gzip = true;
  return r;
}

TEST_F(NetTest, OutcomesAreToldApart) {
  FakeReply not_found;
  not_found.status = 404;
  not_found.body = "gone";
  FakeReply held;
  held.gate = "hold";
  FakeReply cut = sized(10000);
  cut.close_after = 4000;
  FakeReply stalls;
  stalls.parts = {{0ms, "first part;"}, {1500ms, "too late"}};
  FakeReply breaks_off;
  breaks_off.parts = {{0ms, "a part"}};
  breaks_off.close_after_parts = true;
  FakeReply moved;
  moved.status = 302;
  moved.headers = {{"Location", "/elsewhere"}};
  FakeReply bad_gzip;
  bad_gzip.headers = {{"Content-Encoding", "gzip"}};
  bad_gzip.body = "this is not gzip at all";
  const std::uint64_t limit = 64 * 1024;

  const OutcomeCase cases[] = {
      {"404 is a reply like any other", Peer::Trusted, not_found, limit, 10s, std::nullopt, 404, 4},
      {"302 is handed back, not followed", Peer::Trusted, moved, limit, 10s, std::nullopt, 302, 0},
      {"nothing listens", Peer::Nobody, {}, limit, 10s, NetFailure::NoReply, 0, 0},
      {"certificate from an untrusted root", Peer::UntrustedRoot, sized(5), limit, 10s, NetFailure::NoReply, 0, 0},
      {"certificate for another name", Peer::WrongName, sized(5), limit, 10s, NetFailure::NoReply, 0, 0},
      {"time limit before any status", Peer::Trusted, held, limit, 300ms, NetFailure::NoReply, 0, 0},
      {"time limit after the status", Peer::Trusted, stalls, limit, 500ms, NetFailure::ReadFailed, 200, 0},
      {"body exactly at the limit", Peer::Trusted, sized(limit), limit, 10s, std::nullopt, 200, limit},
      {"body one byte past the limit", Peer::Trusted, sized(limit + 1), limit, 10s, NetFailure::TooLarge, 200, 0},
      {"gzip counts decoded bytes: at the limit", Peer::Trusted, gzipped(limit), limit, 10s, std::nullopt, 200, limit},
      {"gzip counts decoded bytes: past it", Peer::Trusted, gzipped(4 * limit), limit, 10s, NetFailure::TooLarge, 200,
       0},
      {"connection closed mid-body", Peer::Trusted, cut, limit, 10s, NetFailure::ReadFailed, 200, 0},
      {"chunked body breaks off", Peer::Trusted, breaks_off, limit, 10s, NetFailure::ReadFailed, 200, 0},
      {"body that does not decode", Peer::Trusted, bad_gzip, limit, 10s, NetFailure::ReadFailed, 200, 0},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<test::FakeHttps> fake;
    switch (c.peer) {
      case Peer::Trusted: fake = start_fake(); break;
      case Peer::UntrustedRoot: fake = start_fake(untrusted_ca().issue({api_host}).value()); break;
      case Peer::WrongName: fake = start_fake(trusted_ca().issue({"other.example"}).value()); break;
      case Peer::Nobody: break;
    }
    if (fake) fake->route("/t", c.reply);
    Request request = get("/t");
    request.max_body = c.max_body;
    request.timeout = c.timeout;
    auto reply = client_for(fake ? fake->port() : test::unused_loopback_port()).fetch(request);
    if (fake) fake->release("hold");

    if (c.failure) {
      ASSERT_FALSE(reply) << "status " << reply->status;
      EXPECT_STREQ(kind_name(reply.error().kind), kind_name(*c.failure)) << reply.error().detail;
      EXPECT_EQ(reply.error().status, c.status);
    } else {
      ASSERT_TRUE(reply) << kind_name(reply.error().kind) << ": " << reply.error().detail;
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->body.size(), c.body_size);
    }
    if (c.peer == Peer::Trusted && c.reply.status == 302) {
      EXPECT_EQ(fake->request_count(), 1u);
    }
  }
}

// Whether the request left at all: a caller tells "could not reach the host, nothing was sent"
// from "the connection was lost after the request went out" by `unsent`.
TEST_F(NetTest, UnsentRequestsAreToldFromLostOnes) {
  FakeReply held;
  held.gate = "hold";
  FakeReply cut = sized(10000);
  cut.close_after = 4000;
  FakeReply to_nowhere;
  to_nowhere.status = 307;
  to_nowhere.headers = {{"Location", "https://nowhere.invalid/t"}};

  enum class Route { Fake, ClosedPort, UnresolvableName, ProxyRefuses };
  struct Case {
    const char* name;
    Route route;
    Peer peer;
    FakeReply reply;
    int max_redirects;
    bool unsent;
    const char* host;
  };
  const Case cases[] = {
      {"a name that never resolves", Route::UnresolvableName, Peer::Nobody, {}, 0, true, "nowhere.invalid"},
      {"a closed loopback port", Route::ClosedPort, Peer::Nobody, {}, 0, true, api_host},
      {"a proxy that will not tunnel", Route::ProxyRefuses, Peer::Nobody, {}, 0, true, "nowhere.invalid"},
      {"a certificate from an untrusted root", Route::Fake, Peer::UntrustedRoot, sized(5), 0, true, api_host},
      {"a certificate for another name", Route::Fake, Peer::WrongName, sized(5), 0, true, api_host},
      {"the time ran out after sending", Route::Fake, Peer::Trusted, held, 0, false, api_host},
      {"the body broke off", Route::Fake, Peer::Trusted, cut, 0, false, api_host},
      {"a redirect to a host that never resolves", Route::Fake, Peer::Trusted, to_nowhere, 1, false,
       "nowhere.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<test::FakeHttps> fake;
    switch (c.peer) {
      case Peer::Trusted: fake = start_fake(); break;
      case Peer::UntrustedRoot: fake = start_fake(untrusted_ca().issue({api_host}).value()); break;
      case Peer::WrongName: fake = start_fake(trusted_ca().issue({"other.example"}).value()); break;
      case Peer::Nobody: break;
    }
    if (fake) fake->route("/t", c.reply);
    Request request = get("/t");
    request.method = "POST";
    request.body = "{}";
    request.timeout = 1500ms;
    request.max_redirects = c.max_redirects;
    std::unique_ptr<test::ConnectProxy> proxy;
    std::optional<HttpsClient> client;
    switch (c.route) {
      case Route::Fake: client.emplace(client_for(fake->port())); break;
      case Route::ClosedPort: client.emplace(client_for(test::unused_loopback_port())); break;
      case Route::UnresolvableName:
        request.url = "https://nowhere.invalid/t";
        client.emplace();
        break;
      case Route::ProxyRefuses:
        request.url = "https://nowhere.invalid/t";
        proxy = test::ConnectProxy::start({}).value();
        env_.set("https_proxy", proxy->url());
        client.emplace();
        break;
    }
    auto reply = client->fetch(request);
    if (fake) fake->release("hold");
    if (proxy) env_.set("https_proxy", std::nullopt);

    ASSERT_FALSE(reply) << "status " << reply->status;
    EXPECT_EQ(reply.error().unsent, c.unsent) << reply.error().detail;
    EXPECT_EQ(reply.error().host, c.host);
    if (c.unsent) {
      EXPECT_EQ(unreached_message(reply.error()), std::string("Could not reach ") + c.host + ". Nothing was sent.");
    }
    if (proxy) {
      ASSERT_EQ(proxy->connects().size(), 1u);
      EXPECT_FALSE(proxy->connects()[0].tunnelled);
    }
  }
}

TEST_F(NetTest, GzipIsOfferedAndDecoded) {
  auto fake = start_fake();
  FakeReply r = gzipped(0);
  r.body = "{\"hello\":\"world\"}";
  fake->route("/t", r);
  auto reply = client_for(fake->port()).fetch(get("/t"));
  ASSERT_TRUE(reply) << reply.error().detail;
  EXPECT_EQ(reply->body, "{\"hello\":\"world\"}");
  auto logged = fake->requests();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].header("Accept-Encoding"), "gzip");
}

TEST_F(NetTest, OnlyHttpsUrlsAreRequested) {
  auto fake = start_fake();
  fake->route("/t", sized(3));
  const std::string port = std::to_string(fake->port());
  for (std::string url : {"http://127.0.0.1:" + port + "/t", std::string("http://api.ostrel.example/t"),
                          std::string("ftp://api.ostrel.example/t"), std::string("api.ostrel.example/t"),
                          std::string("https://exa mple/t"), std::string("")}) {
    SCOPED_TRACE(url);
    Request request = get("/t");
    request.url = url;
    auto reply = client_for(fake->port()).fetch(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, NetFailure::Refused);
  }
  EXPECT_EQ(fake->request_count(), 0u);
}

TEST_F(NetTest, RequestTextThatCouldSplitIsRefusedUnsent) {
  auto fake = start_fake();
  fake->route("/t", sized(3));
  const Header bad[] = {
      {"X-Note", "one\ntwo"}, {"X-Note", "one\rtwo"}, {"X-Note", std::string("one\0two", 7)},
      {"X-Note", "ends in a line feed\n"}, {"X Note", "space in the name"}, {"X-Note:", "colon in the name"},
      {"", "no name"}, {"X-Ok\nInjected", "line feed in the name"},
  };
  for (const auto& h : bad) {
    SCOPED_TRACE(h.name + " / " + h.value);
    Request request = get("/t");
    request.headers = {{"Authorization", "Bearer token"}, h};
    auto reply = client_for(fake->port()).fetch(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, NetFailure::Refused);
  }
  Request bad_method = get("/t");
  bad_method.method = "GET /x HTTP/1.1\r\nHost: y";
  auto reply = client_for(fake->port()).fetch(bad_method);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, NetFailure::Refused);
  EXPECT_EQ(fake->request_count(), 0u);
}

TEST_F(NetTest, WithoutSslCertFileTheTestRootIsNotTrusted) {
  auto fake = start_fake();
  fake->route("/t", sized(3));
  auto trusted = client_for(fake->port()).fetch(get("/t"));
  ASSERT_TRUE(trusted) << trusted.error().detail;
  env_.set("SSL_CERT_FILE", std::nullopt);
  auto untrusted = client_for(fake->port()).fetch(get("/t"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, NetFailure::NoReply);
  // Read at each call: naming the bundle again trusts it again.
  env_.set("SSL_CERT_FILE", ca_file_.string());
  EXPECT_TRUE(client_for(fake->port()).fetch(get("/t")));
}

TEST_F(NetTest, RequestGoesOutAsGiven) {
  auto fake = start_fake();
  FakeReply r;
  r.status = 201;
  r.headers = {{"X-First", "1"}, {"Content-Type", "application/json"}, {"X-Second", "two words "}};
  r.body = "{}";
  fake->route("/chat", r);
  const std::string big(2 * 1024 * 1024, 'b');  // past the size at which libcurl would wait for 100 Continue

  struct SendCase {
    const char* method;
    std::string body;
    Headers headers;
    std::optional<std::string> content_type;  // what the fake should see
  };
  const SendCase cases[] = {
      {"POST", "{\"message\":\"hi\"}", {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
       "application/json"},
      {"POST", big, {{"Content-Type", "application/json"}}, "application/json"},
      {"POST", "", {}, std::nullopt},
      {"PUT", "raw", {}, std::nullopt},
      {"DELETE", "", {{"X-Request-Id", "42"}}, std::nullopt},
      {"GET", "", {{"Accept-Encoding", "br"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const std::size_t before = fake->request_count();
    Request request = get("/chat?x=1");
    request.method = c.method;
    request.body = c.body;
    request.headers = c.headers;
    auto reply = client_for(fake->port()).fetch(request);
    ASSERT_TRUE(reply) << reply.error().detail;
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body, "{}");
    // Headers of the reply in the order sent, found by any case.
    EXPECT_EQ(find_header(reply->headers, "x-first"), "1");
    EXPECT_EQ(find_header(reply->headers, "X-SECOND"), "two words");
    EXPECT_EQ(find_header(reply->headers, "content-type"), "application/json");

    auto logged = fake->requests();
    ASSERT_EQ(logged.size(), before + 1);
    const auto& seen = logged.back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/chat?x=1");
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.header("Host"), api_host);
    EXPECT_EQ(seen.header("Content-Type"), c.content_type);
    EXPECT_EQ(seen.header("Expect"), std::nullopt);
    EXPECT_EQ(seen.header("Accept-Encoding"), "gzip");
    for (const auto& h : c.headers)
      if (h.name != "Accept-Encoding") {
        EXPECT_EQ(seen.header(h.name), h.value) << h.name;
      }
  }
}

TEST_F(NetTest, AnInterimReplyIsNotTheResponse) {
  auto fake = start_fake();
  FakeReply r;
  r.status = 201;
  r.headers = {{"X-Final", "yes"}};
  r.body = "created";
  fake->route("/upload", r);
  Request request = get("/upload");
  request.method = "POST";
  request.body = "data";
  // Asked for by the caller, the server answers "100 Continue" before its real reply.
  request.headers = {{"Expect", "100-continue"}};
  auto reply = client_for(fake->port()).fetch(request);
  ASSERT_TRUE(reply) << reply.error().detail;
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "created");
  EXPECT_EQ(find_header(reply->headers, "X-Final"), "yes");
  ASSERT_EQ(fake->request_count(), 1u);
  EXPECT_EQ(fake->requests()[0].body, "data");
}

TEST_F(NetTest, ManualRedirectLoop) {
  auto fake = start_fake();
  auto hop = [](std::string to) {
    FakeReply r;
    r.status = 302;
    r.headers = {{"Location", std::move(to)}};
    return r;
  };
  fake->route("/r3", hop("/r2"));
  fake->route("/r2", hop("r1"));
  fake->route("/r1", hop("https://api.ostrel.example/end#fragment"));
  FakeReply end;
  end.body = "end";
  fake->route("/end", end);

  struct LoopCase {
    const char* start;
    int max_redirects;
    bool ok;
    std::size_t hops_shown;
  };
  for (const auto& c : {LoopCase{"/r3", 3, true, 3}, LoopCase{"/r3", 2, false, 2}, LoopCase{"/r1", 1, true, 1},
                        LoopCase{"/end", 1, true, 0}}) {
    SCOPED_TRACE(std::string(c.start) + " with " + std::to_string(c.max_redirects));
    std::vector<std::string> shown;
    Request request = get(c.start);
    request.max_redirects = c.max_redirects;
    request.check_hop = [&](const Url& next) -> Result<void> {
      shown.push_back(next.href());
      return {};
    };
    auto reply = client_for(fake->port()).fetch(request);
    if (c.ok) {
      ASSERT_TRUE(reply) << reply.error().detail;
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, "end");
      EXPECT_EQ(reply->url, "https://api.ostrel.example/end");
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind, NetFailure::Redirect);
      EXPECT_EQ(reply.error().status, 302);
    }
    EXPECT_EQ(shown.size(), c.hops_shown);
    if (c.hops_shown == 3) {
      EXPECT_EQ(shown, (std::vector<std::string>{"https://api.ostrel.example/r2", "https://api.ostrel.example/r1",
                                                 "https://api.ostrel.example/end"}));
    }
  }

  // The hop check has the last word, and its message comes back.
  const std::size_t before = fake->request_count();
  Request request = get("/r3");
  request.max_redirects = 5;
  request.check_hop = [](const Url& next) -> Result<void> {
    if (next.path == "/r1") return fail("not that one");
    return {};
  };
  auto refused = client_for(fake->port()).fetch(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NetFailure::Redirect);
  EXPECT_EQ(refused.error().detail, "not that one");
  EXPECT_EQ(fake->request_count(), before + 2);  // /r3 and /r2, never /r1
}

TEST_F(NetTest, RedirectHopRules) {
  auto fake = start_fake();
  auto to = [](int status, std::string location) {
    FakeReply r;
    r.status = status;
    r.headers = {{"Location", std::move(location)}};
    return r;
  };
  fake->route("/same", to(302, "/landing"));
  fake->route("/cross", to(302, "https://cdn.ostrel.example/landing"));
  fake->route("/cross-userinfo", to(302, "https://someone:secret@cdn.ostrel.example/landing"));
  fake->route("/see-other", to(303, "/landing"));
  fake->route("/temporary", to(307, "/landing"));
  fake->route("/permanent", to(308, "https://cdn.ostrel.example/landing"));
  fake->route("/plain-http", to(302, "http://api.ostrel.example/landing"));
  fake->route("/other-port", to(302, "https://api.ostrel.example:8443/landing"));
  fake->route("/landing", sized(2));

  struct HopCase {
    const char* path;
    const char* method;
    bool ok;
    const char* landing_host;  // Host seen at /landing
    const char* landing_method;
    bool keeps_body;
    bool keeps_credentials;
  };
  const HopCase cases[] = {
      {"/same", "GET", true, api_host, "GET", false, true},
      {"/cross", "GET", true, cdn_host, "GET", false, false},
      {"/cross-userinfo", "GET", true, cdn_host, "GET", false, false},
      {"/same", "POST", true, api_host, "GET", false, true},
      {"/see-other", "PUT", true, api_host, "GET", false, true},
      {"/temporary", "POST", true, api_host, "POST", true, true},
      {"/permanent", "POST", true, cdn_host, "POST", true, false},
      {"/plain-http", "GET", false, nullptr, nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const std::size_t before = fake->request_count();
    Request request = get(c.path);
    request.method = c.method;
    if (std::string(c.method) != "GET") request.body = "payload";
    request.headers = {{"Authorization", "Bearer secret-token"}, {"Cookie", "session=1"}, {"X-Trace", "kept"}};
    if (!request.body.empty()) request.headers.push_back({"Content-Type", "text/plain"});
    request.max_redirects = 1;
    auto reply = client_for(fake->port()).fetch(request);
    auto logged = fake->requests();
    if (!c.ok) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind, NetFailure::Redirect);
      EXPECT_EQ(logged.size(), before + 1);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().detail;
    ASSERT_EQ(logged.size(), before + 2);
    const auto& landing = logged.back();
    EXPECT_EQ(landing.target, "/landing");
    EXPECT_EQ(landing.header("Host"), c.landing_host);
    EXPECT_EQ(landing.method, c.landing_method);
    EXPECT_EQ(landing.body, c.keeps_body ? "payload" : "");
    EXPECT_EQ(landing.header("Content-Type").has_value(), c.keeps_body);
    EXPECT_EQ(landing.header("Authorization").has_value(), c.keeps_credentials);
    EXPECT_EQ(landing.header("Cookie").has_value(), c.keeps_credentials);
    EXPECT_EQ(landing.header("X-Trace"), "kept");
  }
}

TEST_F(NetTest, ProxyFromTheEnvironmentTunnelsToTheRealName) {
  auto fake = start_fake();
  FakeReply r;
  r.headers = {{"X-From", "fake"}};
  r.body = "through the tunnel";
  fake->route("/t", r);
  auto proxy = test::ConnectProxy::start({{api_host, fake->port()}}).value();
  env_.set("https_proxy", proxy->url());

  HttpsClient plain;  // no connect-to: the name goes to the proxy as it is
  Request request = get("/t");
  auto reply = plain.fetch(request);
  ASSERT_TRUE(reply) << reply.error().detail;
  EXPECT_EQ(reply->body, "through the tunnel");
  EXPECT_EQ(find_header(reply->headers, "X-From"), "fake");
  EXPECT_EQ(find_header(reply->headers, "X-Tunnel"), std::nullopt);  // the proxy's own reply stays out
  ASSERT_EQ(fake->request_count(), 1u);
  EXPECT_EQ(fake->requests()[0].header("Host"), api_host);

  request.url = "https://elsewhere.example/t";
  auto refused = plain.fetch(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NetFailure::NoReply);

  auto connects = proxy->connects();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[0].authority, "api.ostrel.example:443");
  EXPECT_TRUE(connects[0].tunnelled);
  EXPECT_EQ(connects[1].authority, "elsewhere.example:443");
  EXPECT_FALSE(connects[1].tunnelled);
  EXPECT_EQ(fake->request_count(), 1u);
}

// An HTTPS proxy is checked against the same roots as the servers behind it: SSL_CERT_FILE,
// which here holds the test root alone. A proxy whose certificate comes from another root is
// refused before any CONNECT.
TEST_F(NetTest, AnHttpsProxyIsTrustedLikeTheServer) {
  auto fake = start_fake();
  FakeReply r;
  r.body = "through a TLS proxy";
  fake->route("/t", r);
  struct Case {
    const char* name;
    const test::TestCa& proxy_ca;
    bool reaches;
  };
  const Case cases[] = {
      {"proxy certificate from the trusted root", trusted_ca(), true},
      {"proxy certificate from another root", untrusted_ca(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = test::ConnectProxy::start_tls({{api_host, fake->port()}}, c.proxy_ca.issue({}).value());
    ASSERT_TRUE(proxy) << proxy.error();
    env_.set("https_proxy", (*proxy)->url());
    const std::size_t before = fake->request_count();
    HttpsClient plain;
    auto reply = plain.fetch(get("/t"));
    EXPECT_EQ(reply.has_value(), c.reaches) << (reply ? reply->body : reply.error().detail);
    if (reply) {
      EXPECT_EQ(reply->body, "through a TLS proxy");
    }
    EXPECT_EQ(fake->request_count(), before + (c.reaches ? 1 : 0));
    EXPECT_EQ((*proxy)->connects().size(), c.reaches ? 1u : 0u);
  }
}

TEST_F(NetTest, StreamHandsOverPiecesAndStopsOnRequest) {
  auto fake = start_fake();
  FakeReply huge;
  huge.generated = 256ull * 1024 * 1024;
  fake->route("/huge", huge);

  // Every byte of a 256 MiB body, none kept.
  std::uint64_t seen = 0;
  bool digits_in_order = true;
  StreamHandler count;
  count.on_data = [&](std::string_view piece) {
    for (char ch : piece) digits_in_order = digits_in_order && ch == static_cast<char>('0' + seen++ % 10);
    return Flow::Continue;
  };
  Request request = get("/huge");
  request.max_body = no_body_limit;
  request.timeout = 120s;
  auto all = client_for(fake->port()).stream(request, count);
  ASSERT_TRUE(all) << all.error().detail;
  EXPECT_FALSE(all->stopped);
  EXPECT_EQ(seen, huge.generated);
  EXPECT_TRUE(digits_in_order);

  // A limit ends the transfer soon after it is passed, not after the whole body.
  const std::uint64_t sent_before = fake->generated_bytes_sent();
  request.max_body = 1024 * 1024;
  auto capped = client_for(fake->port()).fetch(request);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, NetFailure::TooLarge);
  EXPECT_LT(fake->generated_bytes_sent() - sent_before, 64ull * 1024 * 1024);

  // A consumer that has enough stops without an error; so does one that stops at the head.
  std::uint64_t taken = 0;
  StreamHandler enough;
  enough.on_data = [&](std::string_view piece) {
    taken += piece.size();
    return taken >= 100000 ? Flow::Stop : Flow::Continue;
  };
  request.max_body = no_body_limit;
  auto stopped = client_for(fake->port()).stream(request, enough);
  ASSERT_TRUE(stopped) << stopped.error().detail;
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(stopped->head.status, 200);
  EXPECT_LT(taken, 1024u * 1024);

  bool any_data = false;
  StreamHandler head_only;
  head_only.on_head = [](const ResponseHead& head) { return head.status == 200 ? Flow::Stop : Flow::Continue; };
  head_only.on_data = [&](std::string_view) {
    any_data = true;
    return Flow::Continue;
  };
  auto at_head = client_for(fake->port()).stream(request, head_only);
  ASSERT_TRUE(at_head) << at_head.error().detail;
  EXPECT_TRUE(at_head->stopped);
  EXPECT_FALSE(any_data);
}

TEST_F(NetTest, EventStreamLines) {
  auto fake = start_fake();
  FakeReply events;
  events.headers = {{"Content-Type", "text/event-stream"}};
  events.parts = {{0ms, "event: status\ndata: {\"type\":\"st"}, {30ms, "atus\"}\n\n"}, {30ms, "data: {\"type\":\"done\"}\r\n"},
                  {30ms, "data: [DONE]"}};
  fake->route("/events", events);

  struct LinesCase {
    const char* name;
    std::uint64_t cap;
    int stop_after;  // lines; 0: never
    std::vector<std::string> lines;
    bool stopped;
  };
  const LinesCase cases[] = {
      {"whole stream, last line without LF at the end", 1 << 20, 0,
       {"event: status\n", "data: {\"type\":\"status\"}\n", "\n", "data: {\"type\":\"done\"}\r\n", "data: [DONE]"}, false},
      {"cap inside the second line ends like the end of data", 20, 0, {"event: status\n", "data: "}, false},
      {"consumer stops after two lines", 1 << 20, 2, {"event: status\n", "data: {\"type\":\"status\"}\n"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    LineReader reader(
        [&](std::string_view line) {
          got.emplace_back(line);
          return c.stop_after && static_cast<int>(got.size()) == c.stop_after ? Flow::Stop : Flow::Continue;
        },
        c.cap);
    std::string content_type;
    Request request = get("/events");
    request.max_body = no_body_limit;
    auto end = client_for(fake->port()).stream_lines(
        request,
        [&](const ResponseHead& head) {
          content_type = std::string(find_header(head.headers, "Content-Type").value_or(""));
          return Flow::Continue;
        },
        reader);
    ASSERT_TRUE(end) << end.error().detail;
    EXPECT_EQ(end->stopped, c.stopped);
    EXPECT_EQ(content_type, "text/event-stream");
    EXPECT_EQ(got, c.lines);
  }
}

TEST_F(NetTest, AHandlersExceptionReachesTheCaller) {
  auto fake = start_fake();
  fake->route("/t", sized(10));
  StreamHandler throws;
  throws.on_data = [](std::string_view) -> Flow { throw std::runtime_error("consumer failed"); };
  EXPECT_THROW((void)client_for(fake->port()).stream(get("/t"), throws), std::runtime_error);
}

// A peer that sends its head and then nothing (or nothing at all) holds a call only until its
// cancel flag is set: the transfer ends well within a second of it, not at the time limit.
TEST_F(NetTest, ACancelEndsAQuietTransferSoon) {
  auto fake = start_fake();
  struct Case {
    const char* name;
    bool head_first;        // the head and a first part go out before the peer goes quiet
    bool streamed;          // through stream(), else fetch()
    NetFailure kind;
    long status;
    std::size_t body_seen;  // bytes handed over before the cancel
  } cases[] = {
      {"a stream after its head", true, true, NetFailure::ReadFailed, 200, 6},
      {"a fetch after its head", true, false, NetFailure::ReadFailed, 200, 0},
      {"a stream before any head", false, true, NetFailure::NoReply, 0, 0},
      {"a fetch before any head", false, false, NetFailure::NoReply, 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A path and gate of its own: the peer of an earlier case is still holding its own.
    const std::string path = "/quiet-" + std::to_string(++n);
    const std::string gate = "quiet-" + std::to_string(n);
    FakeReply quiet;
    if (c.head_first) {
      quiet.headers = {{"Content-Type", "text/event-stream"}};
      quiet.parts = {{0ms, "first;"}, {0ms, "never sent", gate}};
    } else {
      quiet.gate = gate;
      quiet.body = "never sent";
    }
    fake->route(path, quiet);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    Request request = get(path);
    request.timeout = 60s;
    request.max_body = no_body_limit;
    request.cancel = cancel;
    std::size_t seen = 0;
    auto call = std::async(std::launch::async, [&]() -> NetResult<long> {
      if (!c.streamed) {
        TRY(Response r, client_for(fake->port()).fetch(request));
        return r.status;
      }
      StreamHandler handler;
      handler.on_data = [&](std::string_view piece) {
        seen += piece.size();
        return Flow::Continue;
      };
      TRY(StreamEnd end, client_for(fake->port()).stream(request, handler));
      return end.head.status;
    });
    ASSERT_TRUE(fake->wait_held(gate, 10s));
    // The head and first part are in flight, not necessarily read: give them time to arrive.
    std::this_thread::sleep_for(300ms);
    const auto set_at = std::chrono::steady_clock::now();
    cancel->store(true);
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready) << "still waiting on the quiet peer";
    const auto took = std::chrono::steady_clock::now() - set_at;
    const NetResult<long> ended = call.get();
    std::cout << c.name << ": ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after the cancel\n";
    EXPECT_LT(took, 1s);
    ASSERT_FALSE(ended) << "status " << *ended;
    EXPECT_TRUE(ended.error().cancelled);
    EXPECT_EQ(ended.error().kind, c.kind);
    EXPECT_EQ(ended.error().status, c.status);
    EXPECT_EQ(seen, c.body_seen);
  }
  for (int i = 1; i <= n; ++i) fake->release("quiet-" + std::to_string(i));

  // A flag set before the call sends nothing; one never set changes nothing.
  const std::size_t requests = fake->request_count();
  Request early = get("/t");
  early.cancel = std::make_shared<std::atomic<bool>>(true);
  auto refused = client_for(fake->port()).fetch(early);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().cancelled);
  EXPECT_EQ(refused.error().kind, NetFailure::NoReply);
  EXPECT_EQ(fake->request_count(), requests);

  FakeReply slow_but_whole;
  slow_but_whole.parts = {{0ms, "one;"}, {1500ms, "two;"}, {1200ms, "three"}};
  fake->route("/slow", slow_but_whole);
  Request unset = get("/slow");
  unset.cancel = std::make_shared<std::atomic<bool>>(false);
  auto whole = client_for(fake->port()).fetch(unset);
  ASSERT_TRUE(whole) << whole.error().detail;
  EXPECT_EQ(whole->body, "one;two;three");
}

}  // namespace
}  // namespace qd::net::testing
