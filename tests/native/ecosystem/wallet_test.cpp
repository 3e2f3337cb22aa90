// The wallet: the Velm document when there is a Velm session, else three Tarsk replies through
// the service proxy.
#include <gmock/gmock.h>

#include "ecosystem/account.hpp"
#include "fixture.hpp"

namespace qd::ecosystem::testing {
namespace {

using nlohmann::json;
using test::FakeReply;

// Service paths as both the fakes' route keys and the targets expected in recorded requests. The
// history path carries no query here, and its test appends "?limit=20" to it.
constexpr const char* velm_wallet = "/api/browser-sso/drelvaunt-wallet";
constexpr const char* balance = "/api/user/quelcoin/balance";
constexpr const char* history = "/api/user/quelcoin/transactions";
constexpr const char* access = "/api/user/cloud-access/status";

class Wallet : public EcosystemTest {
 protected:
  // The base SetUp runs first, then this one puts in a CLI token, a direct proxy and three good
  // Tarsk replies. Each test starts from that working state and changes only the piece it is
  // about.
  void SetUp() override {
    EcosystemTest::SetUp();
    services.cli_token = []() -> Result<std::optional<std::string>> { return std::optional<std::string>("cli-token"); };
    services.proxy = direct_proxy();
    route_good_replies();
  }
  // Also called again between the rows of the failure table, to put back whatever reply the row
  // before had spoiled. The access body has "z" before "a" on purpose: a reply that went through a
  // sorting JSON object would come out reversed.
  void route_good_replies() {
    tarsk_->route(balance, json_reply(200, R"({"balance":12,"purchasedBalance":2,"subscriptionBalance":10})"));
    tarsk_->route(history, json_reply(200, R"({"transactions":[{"id":"t1"}]})"));
    tarsk_->route(access, json_reply(200, R"({"z":1,"a":2})"));
  }
};

TEST_F(Wallet, VelmDocumentComesUnchangedAndTarskIsNeverAsked) {
  REQUIRE_VAULT();
  ASSERT_TRUE(write_velm_session("velm-token"));
  // The members are not in alphabetical order, and nlohmann::json sorts keys when it dumps.
  // Parsing and rewriting the document would therefore move "balance" to the front and fail the
  // comparison below.
  const std::string document = R"({"zeta":1,"balance":{"subscriptionBalance":3,"balance":5},"historyAvailable":false})";
  velm_->route(velm_wallet, json_reply(200, document));
  const Reply r = call("ecosystem_wallet");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.json_text, document) << "member order kept, no checkedAt";
  EXPECT_EQ(velm_->requests().at(0).header("Authorization"), "Bearer velm-token");

  // Each status gets its own text: 401 means the session has expired, 500 that the service is
  // unavailable. The request count at the end covers these calls too.
  for (int status : {401, 500}) {
    velm_->route(velm_wallet, json_reply(status, "{}"));
    EXPECT_EQ(refused("ecosystem_wallet"), status == 401 ? velm_expired_text : velm_unavailable_text);
  }
  velm_->route(velm_wallet, json_reply(200, "not json"));
  EXPECT_EQ(refused("ecosystem_wallet"), velm_invalid_text);
  EXPECT_EQ(tarsk_->request_count(), 0u) << "no fallback to the CLI token when Velm fails";
}

TEST_F(Wallet, TarskRepliesCombineInKeyOrder) {
  REQUIRE_VAULT();
  // Taken before the call, so checkedAt has a lower bound. Its exact value can't be known ahead,
  // so it is read from the reply and spliced into the expected text.
  const std::uint64_t before = now_ms();
  const Reply r = call("ecosystem_wallet");
  ASSERT_TRUE(r.ok) << r.message;
  const json wallet = json::parse(r.json_text);
  EXPECT_GE(wallet["checkedAt"].get<std::uint64_t>(), before);
  // The outer members come sorted as access, balance, checkedAt, history, while the access reply
  // inside keeps "z" before "a" as it was sent.
  EXPECT_EQ(r.json_text, R"({"access":{"z":1,"a":2},"balance":{"balance":12,"purchasedBalance":2,"subscriptionBalance":10},)"
                         R"("checkedAt":)" + std::to_string(wallet["checkedAt"].get<std::uint64_t>()) +
                         R"(,"history":{"transactions":[{"id":"t1"}]}})");
  const auto requests = tarsk_->requests();
  // An ASSERT, because the lines below index three elements. The order is fixed too: balance,
  // history, access.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, balance);
  EXPECT_EQ(requests[1].target, std::string(history) + "?limit=20");
  EXPECT_EQ(requests[2].target, access);
  for (const auto& q : requests) {
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(q.header("Authorization"), "Bearer cli-token");
  }
  EXPECT_EQ(velm_->request_count(), 0u);
}

struct TarskCase {
  const char* name;
  const char* path;
  FakeReply reply;
  std::string message;
  std::size_t requests;  // how many Tarsk saw before the command ended
};

TEST_F(Wallet, FirstFailingTarskReplyEndsIt) {
  REQUIRE_VAULT();
  // The count follows from the fixed order of requests. With history answering 503, balance has
  // already succeeded, so Tarsk sees 2 requests and access is not asked. A 200 with an empty or
  // non-JSON body ends the command as a failing status does, but with the invalid-reply text.
  const std::vector<TarskCase> cases = {
      {"balance 401", balance, json_reply(401, R"({"error":"no"})"),
       "Wallet is unavailable (HTTP 401). Refresh your account and try again.", 1},
      {"history 503", history, json_reply(503, "{}"),
       "Wallet is unavailable (HTTP 503). Refresh your account and try again.", 2},
      {"access empty", access, json_reply(200, ""), std::string(wallet_invalid_text), 3},
      {"balance not JSON", balance, json_reply(200, "<html>"), std::string(wallet_invalid_text), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    route_good_replies();
    tarsk_->route(c.path, c.reply);
    // The fake counts over the whole test, so each row compares with the count at its own start.
    const std::size_t before = tarsk_->request_count();
    EXPECT_EQ(refused("ecosystem_wallet"), c.message);
    EXPECT_EQ(tarsk_->request_count() - before, c.requests);
  }
}

TEST_F(Wallet, WithoutAnySignIn) {
  REQUIRE_VAULT();
  // A successful result holding no token, which is different from a failed lookup: the user just
  // isn't signed in to the CLI.
  services.cli_token = []() -> Result<std::optional<std::string>> { return std::optional<std::string>(); };
  EXPECT_EQ(refused("ecosystem_wallet"), wallet_sign_in_text);
  EXPECT_EQ(tarsk_->request_count(), 0u);
}

TEST_F(Wallet, ProxyMessagePassesOn) {
  REQUIRE_VAULT();
  // Fails before any HTTP status exists, so the proxy's own text has to reach the caller without
  // the "HTTP" wording of the table above.
  services.proxy = [](const std::string&, const std::string&, const std::optional<std::string>&,
                      const std::optional<std::string>&) -> Result<ProxyReply> {
    return fail("Sign in to the Quelmaris CLI before using this service.");
  };
  EXPECT_EQ(refused("ecosystem_wallet"), "Sign in to the Quelmaris CLI before using this service.");
}

}  // namespace
}  // namespace qd::ecosystem::testing
