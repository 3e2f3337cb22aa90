// The Velm account: the vault entry, the userinfo call and disconnecting, against a fake of Velm
// and this binary's own keyring.
#include <gmock/gmock.h>

#include "ecosystem/account.hpp"
#include "fixture.hpp"
#include "support/fresh_process.hpp"
#include "support/vault_lock.hpp"

namespace qd::ecosystem::testing {
namespace {

using nlohmann::json;
using test::FakeReply;

constexpr const char* userinfo = "/api/browser-sso/userinfo";

class Account : public EcosystemTest {};

// With no token in the vault the command answers from the vault alone. The route would give a
// valid identity, so a stray request would show both in the reply and in the count.
TEST_F(Account, NoEntryIsSignedOutWithoutAnyRequest) {
  REQUIRE_VAULT();
  velm_->route(userinfo, json_reply(200, R"({"sub":"u1"})"));
  const Reply r = call("ecosystem_account");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.json_text, R"({"authenticated":false})");
  EXPECT_EQ(velm_->request_count(), 0u);
}

// Each userinfo reply and what the command answers: the whole reply text, or the message.
struct UserinfoCase {
  const char* name;
  int status;
  std::string body;
  bool ok;
  std::string expected;
};

// The status is judged before the body: 500 and 403 carry a usable identity and are still refused,
// and 401 alone gets the expired text. In a 200 reply sub must be a string, while a missing email,
// name or plan becomes null.
TEST_F(Account, UserinfoReplies) {
  REQUIRE_VAULT();
  // The last two bodies would pass a lenient parser: one that keeps the last of two equal keys
  // would report u2, and the 600 brackets are balanced, so only their depth is wrong.
  const std::vector<UserinfoCase> cases = {
      {"full identity", 200, R"({"sub":"u1","email":"a@b.example","name":{"first":"A"},"subscription_plan":"pro"})",
       true, R"({"authenticated":true,"email":"a@b.example","name":{"first":"A"},"plan":"pro","userId":"u1"})"},
      {"sub only", 200, R"({"sub":"u1"})", true,
       R"({"authenticated":true,"email":null,"name":null,"plan":null,"userId":"u1"})"},
      {"sub a number", 200, R"({"sub":42,"email":"a@b.example"})", false, std::string(velm_incomplete_text)},
      {"not an object", 200, R"(["sub"])", false, std::string(velm_incomplete_text)},
      {"expired", 401, R"({"error":"expired"})", false, std::string(velm_expired_text)},
      {"server error", 500, R"({"sub":"u1"})", false, std::string(velm_unavailable_text)},
      {"forbidden", 403, R"({"sub":"u1"})", false, std::string(velm_unavailable_text)},
      {"not JSON", 200, "<html>hello</html>", false, std::string(velm_invalid_text)},
      {"empty body", 200, "", false, std::string(velm_invalid_text)},
      {"a key given twice", 200, R"({"sub":"u1","sub":"u2"})", false, std::string(velm_invalid_text)},
      {"nested past the limit", 200, R"({"sub":"u1","x":)" + std::string(600, '[') + std::string(600, ']') + "}", false,
       std::string(velm_invalid_text)},
  };
  // Written once, before the loop, so the check after each reply shows that the token outlived all
  // the replies up to then.
  ASSERT_TRUE(write_velm_session("velm-token-1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velm_->route(userinfo, json_reply(c.status, c.body));
    const Reply r = call("ecosystem_account");
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.ok ? r.json_text : r.message, c.expected);
    EXPECT_EQ(read_velm_session().value(), "velm-token-1") << "no answer of Velm removes the token";
  }
  const auto requests = velm_->requests();
  // One request for each row means that no reply, not even 401 or 500, is tried again.
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer velm-token-1");
}

// A 302 is answered like a failed status. The target is on the same host and would return a valid
// identity, so following the redirect would turn the refusal into a success.
TEST_F(Account, RedirectIsNotFollowedAndTheTokenStaysOnVelm) {
  REQUIRE_VAULT();
  ASSERT_TRUE(write_velm_session("velm-token-2"));
  velm_->route(userinfo, FakeReply{302, {{"Location", "https://" + velm_host() + "/elsewhere"}}, ""});
  velm_->route("/elsewhere", json_reply(200, R"({"sub":"u1"})"));
  EXPECT_EQ(refused("ecosystem_account"), velm_unavailable_text);
  EXPECT_EQ(seen(*velm_, "/elsewhere"), 0u);
}

TEST_F(Account, ReplyBodyIsBoundedAtOneMebibyte) {
  REQUIRE_VAULT();
  ASSERT_TRUE(write_velm_session("velm-token-3"));
  // {"sub":"u1","pad":"xxx…"} of exactly the limit, then one byte more.
  const std::string head = R"({"sub":"u1","pad":")";
  const std::string tail = R"("})";
  // The head is 19 bytes and the tail 2, so the filler is velm_max_body less 21 and the whole body
  // lands exactly on the limit.
  const std::string fits = head + std::string(velm_max_body - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), velm_max_body);
  velm_->route(userinfo, json_reply(200, fits));
  EXPECT_EQ(ok("ecosystem_account")["userId"], "u1");
  // One more filler byte leaves the JSON well formed, so size is the only reason left to refuse
  // it. The message is the same as for a malformed body.
  velm_->route(userinfo, json_reply(200, head + std::string(velm_max_body - head.size() - tail.size() + 1, 'x') + tail));
  EXPECT_EQ(refused("ecosystem_account"), velm_invalid_text);
}

TEST_F(Account, UnreachableVelmIsUnavailable) {
  REQUIRE_VAULT();
  ASSERT_TRUE(write_velm_session("velm-token-4"));
  // The entry reads host, port, then the host and port to connect to instead. Calls to Velm go to
  // port 1 on the loopback address, and the test relies on nothing listening there.
  services.net.connect_to = {velm_host() + ":443:127.0.0.1:1"};
  EXPECT_EQ(refused("ecosystem_account"), velm_unavailable_text);
}

TEST_F(Account, DisconnectTwiceSucceedsAndClosesTheSignInWindow) {
  REQUIRE_VAULT();
  ASSERT_TRUE(write_velm_session("velm-token-5"));
  host_.add("ecosystem-sign-in");
  {
    // The lock ends with this block, before the command runs, because disconnecting changes this
    // same state.
    std::lock_guard lock(sign_in_state().pending_mutex);
    sign_in_state().pending = PendingSignIn{"s", "v", std::chrono::steady_clock::now(), 7};
  }
  // Read inside a lambda so that the lock is released before the first disconnect, which moves the
  // counter.
  const std::uint64_t before = [] {
    std::lock_guard lock(sign_in_state().attempt_mutex);
    return sign_in_state().attempt;
  }();
  EXPECT_EQ(ok("ecosystem_disconnect"), json(nullptr));
  EXPECT_EQ(read_velm_session().value(), std::nullopt);
  EXPECT_FALSE(host_.window_exists("ecosystem-sign-in"));
  {
    std::lock_guard lock(sign_in_state().pending_mutex);
    EXPECT_FALSE(sign_in_state().pending.has_value());
  }
  EXPECT_EQ(ok("ecosystem_disconnect"), json(nullptr)) << "the second finds no entry";
  std::lock_guard lock(sign_in_state().attempt_mutex);
  // Each disconnect raises the counter by one, even the second, which has nothing to delete: from
  // 3 it would go to 5.
  EXPECT_EQ(sign_in_state().attempt, before + 2);
}

TEST_F(Account, OnlyTheMainWindowMayAsk) {
  // Differs from the accepted caller in the label alone, so the page address can't be the reason
  // for the refusal.
  CallContext other = main_caller();
  other.window_label = "social-console";
  for (const char* name : {"ecosystem_account", "ecosystem_disconnect", "ecosystem_wallet", "ecosystem_activity",
                           "ecosystem_readiness", "ecosystem_quit"}) {
    SCOPED_TRACE(name);
    const Reply r = call_as(name, json::object(), other);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Open this action in Drelvaunt.");
  }
  // The refusal comes before any effect: nothing was sent to Velm, and ecosystem_quit asked for no
  // exit.
  EXPECT_EQ(velm_->request_count(), 0u);
  EXPECT_TRUE(host_.exits().empty());
}

// A locked vault must not be taken for an empty one, which would answer that nobody is signed in.
// Reading commands ask for an unlock, while disconnecting has its own message because the token is
// still there.
TEST_F(Account, LockedVaultAsksForAnUnlockAndIsNeverSignedOut) {
  REQUIRE_VAULT();
  ASSERT_TRUE(write_velm_session("velm-token-6"));
  velm_->route(userinfo, json_reply(200, R"({"sub":"u1"})"));
  {
    // Lives only in this block: the read after it needs the vault open again to show that the
    // token survived.
    test::LockedDefaultCollection lock;
    ASSERT_TRUE(lock.locked());
    EXPECT_EQ(refused("ecosystem_account"), vault_locked_text);
    EXPECT_EQ(refused("ecosystem_wallet"), vault_locked_text);
    EXPECT_EQ(refused("ecosystem_disconnect"), vault_disconnect_failed_text);
  }
  EXPECT_EQ(velm_->request_count(), 0u);
  EXPECT_EQ(read_velm_session().value(), "velm-token-6") << "nothing changed while locked";
}

TEST(AccountWithoutBus, VaultIsUnavailable) {
  // The bus address is set for a whole process, so a separate one keeps the change away from the
  // other tests and ahead of any connection they made.
  test::in_fresh_process([] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qd-no-bus", 1);
    auto read = read_velm_session();
    // Stops here if a value came back, since error() may only be read from a failed result.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), vault_unavailable_text);
    EXPECT_EQ(write_velm_session("t").error(), vault_unavailable_text);
    EXPECT_EQ(delete_velm_session().error(), vault_unavailable_text);
  });
}

}  // namespace
}  // namespace qd::ecosystem::testing
