// What a remote service's answer becomes for the assistant: each kind of failure one text, and
// the body read as JSON within 4 MiB. Real exchanges with loopback fakes through the app's client.
#include <gtest/gtest.h>

#include <cstdlib>

#include "assistant/http_reply.hpp"
#include "fixture.hpp"
#include "support/ports.hpp"

namespace qd::assistant::testing {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;

FakeReply status(int code, std::string body = "{}") {
  FakeReply r;
  r.status = code;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// A JSON text (one string) of exactly n bytes.
FakeReply json_of_size(std::size_t n, bool gzip = false) {
  // The two quotes count towards n, so n must be at least 2: for 10000 the string holds 9998
  // letters. With gzip set, n is still the size after decoding.
  FakeReply r = status(200, "\"" + std::string(n - 2, 'j') + "\"");
  r.gzip = gzip;
  return r;
}

// Trusted is the fixture's own fake. UntrustedRoot and WrongName need a second fake with another
// certificate, and Nobody is a port where nothing listens.
enum class Peer { Trusted, UntrustedRoot, WrongName, Nobody };

// Rows are aggregates filled in order, so whatever is left out at the end keeps its default: an
// https request with ten seconds to finish and a body that reads as JSON.
struct Case {
  const char* name;
  Peer peer;
  FakeReply reply;
  std::string scheme = "https";
  std::chrono::milliseconds timeout = 10s;
  // The outcome's or the reader's text; empty: the body was read as JSON.
  std::string message = "";
  // The test root named by SSL_CERT_FILE; without it the fake's certificate is trusted by nobody.
  bool trust_test_root = true;
  // A header whose value could start a line of its own.
  bool splitting_header = false;
};

using HttpReplies = AssistantTest;

TEST_F(HttpReplies, EachOutcomeHasItsText) {
  const std::string no_result(no_result_message);
  // Nothing left for the provider: the connection, or TLS before the request, failed.
  const std::string unreached = std::string("Could not reach ") + provider_host + ". Nothing was sent.";
  // The gate keeps the answer back until release is called, so the 400 ms limit of its row runs
  // out before a status arrives.
  FakeReply held = status(200);
  held.gate = "hold";
  FakeReply moved = status(302, "");
  moved.headers = {{"Location", "https://llm.provider.example/elsewhere"}};
  // Broken off at 4000 of 10000 bytes, the body must be reported as unreadable and not as bad
  // JSON; cut_error below shows that an error status outranks such a break.
  FakeReply cut = json_of_size(10000);
  cut.close_after = 4000;
  FakeReply cut_error = status(500, std::string(10000, 'e'));
  cut_error.close_after = 100;
  constexpr std::size_t limit = 4'194'304;

  const Case cases[] = {
      {"a JSON body", Peer::Trusted, status(200, R"({"choices":[]})")},
      {"201 and 204 are accepted like 200", Peer::Trusted, status(201, "[1]")},
      {"404 is the generic status text", Peer::Trusted, status(404, "gone"), "https", 10s,
       "The service could not finish this request (HTTP 404). Check its status before trying again."},
      {"500 likewise", Peer::Trusted, status(500), "https", 10s,
       "The service could not finish this request (HTTP 500). Check its status before trying again."},
      {"a status counts though its body broke off", Peer::Trusted, cut_error, "https", 10s,
       "The service could not finish this request (HTTP 500). Check its status before trying again."},
      {"401", Peer::Trusted, status(401), "https", 10s, std::string(auth_failed_message)},
      {"402", Peer::Trusted, status(402), "https", 10s, std::string(access_needed_message)},
      {"403", Peer::Trusted, status(403), "https", 10s, std::string(access_needed_message)},
      {"429", Peer::Trusted, status(429), "https", 10s, std::string(busy_message)},
      {"302 is not followed; its empty body is no JSON", Peer::Trusted, moved, "https", 10s,
       std::string(invalid_reply_message)},
      {"nothing listens", Peer::Nobody, {}, "https", 10s, unreached},
      {"certificate from an untrusted root", Peer::UntrustedRoot, status(200), "https", 10s, unreached},
      {"certificate for another name", Peer::WrongName, status(200), "https", 10s, unreached},
      {"time limit before any status", Peer::Trusted, held, "https", 400ms, no_result},
      {"plain http is never requested", Peer::Trusted, status(200), "http", 10s, no_result},
      {"body of exactly 4 MiB", Peer::Trusted, json_of_size(limit)},
      {"one byte more", Peer::Trusted, json_of_size(limit + 1), "https", 10s, std::string(reply_too_large_message)},
      {"gzip: 4 MiB once decoded", Peer::Trusted, json_of_size(limit, true)},
      {"gzip: one byte more once decoded", Peer::Trusted, json_of_size(limit + 1, true), "https", 10s,
       std::string(reply_too_large_message)},
      {"closed mid-body", Peer::Trusted, cut, "https", 10s, std::string(unreadable_reply_message)},
      {"not JSON", Peer::Trusted, status(200, "<html>busy</html>"), "https", 10s, std::string(invalid_reply_message)},
      {"nested past what is read", Peer::Trusted, status(200, std::string(100000, '[')), "https", 10s,
       std::string(invalid_reply_message)},
      {"no SSL_CERT_FILE: the system roots only", Peer::Trusted, status(200), "https", 10s, unreached, false},
      {"a header value with a line feed is never sent", Peer::Trusted, status(200), "https", 10s, no_result, true,
       true},
  };
  // Read before the loop, because rows change the variable. It must be set at this point, as a
  // std::string cannot be made from a null pointer.
  const std::string ca_file = std::getenv("SSL_CERT_FILE");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<test::FakeHttps> other;
    test::FakeHttps* peer = fake_.get();
    if (c.peer == Peer::UntrustedRoot || c.peer == Peer::WrongName) {
      auto cert = c.peer == Peer::UntrustedRoot ? untrusted_ca().issue({provider_host})
                                                : trusted_ca().issue({"other.example"});
      other = std::move(test::FakeHttps::start(cert.value()).value());
      peer = other.get();
    }
    // The fixture's fake serves many rows and its count keeps growing, so only the difference
    // belongs to this row.
    const std::size_t before = peer->request_count();
    peer->route("/t", c.reply);
    net::NetOptions options;
    options.connect_timeout = 5s;
    const std::uint16_t port = c.peer == Peer::Nobody ? test::unused_loopback_port() : peer->port();
    // Each entry reads host:port:address:port and diverts the provider's real name to the loopback
    // port. Port 80 is diverted too, so a plain http request would reach the fake and be counted
    // instead of leaving the machine.
    options.connect_to = {std::string(provider_host) + ":443:127.0.0.1:" + std::to_string(port),
                          std::string(provider_host) + ":80:127.0.0.1:" + std::to_string(port)};
    env_.set("SSL_CERT_FILE", c.trust_test_root ? std::optional<std::string>(ca_file) : std::nullopt);
    net::Request request = json_post(c.scheme + "://" + provider_host + "/t", "{}", c.timeout);
    // Written out as it stands, this value would end its header at the line feed, and X-Injected
    // would become a header of its own.
    if (c.splitting_header) request.headers.push_back({"Authorization", "Bearer a\nX-Injected: 1"});
    auto outcome = assistant_http_outcome(net::HttpsClient(options).fetch(request));
    // fetch has returned by now, so the time limit has had its effect; releasing the gate lets the
    // fake finish the reply it held.
    if (!c.reply.gate.empty()) peer->release(c.reply.gate);
    // A failure from the first stage is passed on as it is, and only an accepted answer is read as
    // JSON, so both stages are checked against the one message.
    Result<json> body = outcome ? read_json_reply(*outcome) : Result<json>(std::unexpected(outcome.error()));

    if (c.message.empty()) {
      EXPECT_TRUE(body) << body.error();
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error(), c.message);
    }
    const std::size_t seen = peer->request_count() - before;
    // The row held back by the gate falls under the second branch: its request did arrive, only
    // the answer came too late.
    if (c.scheme == "http" || c.peer != Peer::Trusted || !c.trust_test_root || c.splitting_header)
      EXPECT_EQ(seen, 0u) << "no request reached a peer";
    else
      EXPECT_EQ(seen, 1u) << "one request, no hop";
  }
}

// A provider name that never resolves is named in the text; no network is used for a .invalid name.
TEST_F(HttpReplies, AnUnresolvableHostIsNamed) {
  // There is no connect_to entry here, so the name really has to be looked up.
  net::NetOptions options;
  options.connect_timeout = 5s;
  auto outcome = assistant_http_outcome(
      net::HttpsClient(options).fetch(json_post("https://api.provider.invalid/v1/chat", "{}", 10s)));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Could not reach api.provider.invalid. Nothing was sent.");
}

}  // namespace
}  // namespace qd::assistant::testing
