// Signing in inside the sign-in window: the navigation filter, the callback checks and the code
// exchange against a fake of Velm on loopback, with this binary's keyring.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "build_config.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/host.hpp"
#include "core/https_url.hpp"
#include "core/task_pool.hpp"
#include "ecosystem/account.hpp"
#include "ecosystem/commands.hpp"
#include "ecosystem_auth/sign_in.hpp"
#include "support/fake_https.hpp"
#include "support/headless_host.hpp"
#include "support/temp_env.hpp"
#include "support/test_ca.hpp"

namespace qd::ecosystem {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeReply;

constexpr const char* token_path = "/api/browser-sso/token";
constexpr const char* userinfo_path = "/api/browser-sso/userinfo";
constexpr const char* callback = "quelmaris-drelvaunt://auth/callback";

// The host alone, without scheme or port, because it serves as certificate name, connection
// override and URL part. It is empty when the configured origin doesn't parse.
std::string velm_host() {
  auto u = parse_url(build::account_origin);
  return u && u->host ? *u->host : std::string();
}
std::string velm(const std::string& rest) { return "https://" + velm_host() + rest; }

// The null check has to come first: building a std::string from a null pointer is undefined. Any
// value other than "1" counts as no vault.
bool have_vault() {
  const char* v = std::getenv("QD_IN_SESSION");
  return v && std::string(v) == "1";
}
// A macro and not a function because GTEST_SKIP returns from the function it stands in. Inside a
// helper it would leave only the helper and the test body would run on.
#define REQUIRE_VAULT() \
  if (!have_vault()) GTEST_SKIP() << "needs a private keyring session"

// Created once and shared by every test of the process. The fake's certificate is issued from it,
// and the fixture makes it the one trusted CA.
const test::TestCa& ca() {
  static test::TestCa c = test::TestCa::create().value();
  return c;
}

FakeReply json_reply(int status, std::string body) {
  return FakeReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

struct Emitted {
  std::string event;
  json payload;
  std::optional<std::string> target;
};

// Keeps the windows it is asked for and every event, as the shell would without a display.
class Host : public test::HeadlessHost {
 public:
  // Wakes wait_event, which looks at the list again under the same mutex.
  void emit(std::string_view event, json payload, std::optional<std::string> target) override {
    std::lock_guard lock(mutex_);
    emitted_.push_back({std::string(event), std::move(payload), std::move(target)});
    changed_.notify_all();
  }
  // Acknowledges at once and records nothing, so events sent this way don't show up in emitted().
  void emit_with_ack(std::string_view, json, std::optional<std::string>, std::function<void()> done) override {
    done();
  }
  bool window_exists(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return windows_.count(std::string(label)) > 0;
  }
  // Copies the callback out, erases the window and calls the callback only after the lock is
  // released, because the mutex is not recursive and a callback that used the host again would
  // deadlock. Closing an unknown label is still recorded as an action but runs nothing.
  void close_window(std::string_view label) override {
    std::function<void()> closed;
    {
      std::lock_guard lock(mutex_);
      actions_.push_back("close " + std::string(label));
      auto it = windows_.find(std::string(label));
      if (it == windows_.end()) return;
      closed = it->second.on_closed;
      windows_.erase(it);
    }
    if (closed) closed();
  }
  // Records the attempt whether or not it succeeds. "main" counts as present although it has no
  // entry in windows_.
  bool try_show_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    actions_.push_back("show " + std::string(label));
    return label == "main" || windows_.count(std::string(label));
  }
  bool try_focus_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    actions_.push_back("focus " + std::string(label));
    return label == "main" || windows_.count(std::string(label));
  }
  // Refuses a label that is already open, as well as everything while refuse_open is set. The copy
  // into opened_ has to come before the move into windows_, which may leave the request's members
  // empty.
  bool try_open_remote_window(RemoteWindowRequest opening) override {
    std::lock_guard lock(mutex_);
    if (refuse_open || windows_.count(opening.label)) return false;
    opened_.push_back(opening);
    windows_[opening.label] = std::move(opening);
    return true;
  }
  // What the shell asks the window's filter before a navigation: true when it goes ahead.
  bool navigate(const std::string& url) {
    // The filter answers true to deny, so its result is negated here. It is called outside the
    // lock because it may use the host itself. A window that isn't open gives false, just like a
    // denied navigation, and a window opened without a filter must not be navigated this way, as
    // calling an empty std::function throws.
    std::function<bool(const std::string&)> filter;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(std::string(sign_in_window_label));
      if (it == windows_.end()) return false;
      filter = it->second.on_navigate;
    }
    return !filter(url);
  }
  // Returns the first event ever recorded, not the newest, and does so at once if it came before
  // the call. A test that expects several events has to count emitted() instead.
  std::optional<Emitted> wait_event(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !emitted_.empty(); })) return std::nullopt;
    return emitted_.front();
  }
  std::vector<Emitted> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::vector<RemoteWindowRequest> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<std::string> actions() {
    std::lock_guard lock(mutex_);
    return actions_;
  }
  // Atomic because tests set it directly, without taking mutex_.
  std::atomic<bool> refuse_open{false};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Windows open right now. opened_ below keeps every accepted request even after its window
  // closes, so a test can still reach the filter of a closed window.
  std::map<std::string, RemoteWindowRequest> windows_;
  std::vector<RemoteWindowRequest> opened_;
  std::vector<Emitted> emitted_;
  std::vector<std::string> actions_;
};

// A URL that doesn't parse or has no query gives an empty map.
std::map<std::string, std::string> query_of(const std::string& url) {
  auto u = parse_url(url);
  return decode_form(u && u->query ? *u->query : "");
}

// The attempt number and the pending sign-in have separate mutexes, so a test reads them as two
// snapshots, not as one consistent pair.
std::uint64_t current_attempt() {
  std::lock_guard lock(sign_in_state().attempt_mutex);
  return sign_in_state().attempt;
}
std::optional<PendingSignIn> pending() {
  std::lock_guard lock(sign_in_state().pending_mutex);
  return sign_in_state().pending;
}

// Wires the real commands to a fake Velm, a clock and a random source the test controls, and a
// host without a display. Tests start a sign-in, play the browser through host_.navigate() and
// then look at the pending state, the requests, the events and the keyring.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.trust_only(ca()));
    auto fake = test::FakeHttps::start(ca().issue({velm_host()}).value());
    ASSERT_TRUE(fake) << fake.error();
    velm_ = std::move(*fake);
    net::NetOptions net;
    net.connect_timeout = 5s;
    // Sends connections meant for the host's port 443 to the fake's port on loopback. URLs and the
    // name in the certificate stay those of the real host, so the code under test builds and
    // checks them as usual.
    net.connect_to.push_back(velm_host() + ":443:127.0.0.1:" + std::to_string(velm_->port()));
    SignInServices s;
    s.net = net;
    // Time stands still unless offset_ms_ is changed, so an age such as 599999 ms is exact and
    // does not depend on how fast the test runs.
    s.clock = [this] { return base_ + std::chrono::milliseconds(offset_ms_.load()); };
    // A running counter instead of randomness: successive tokens differ, while the bytes stay
    // predictable. The cast wraps the counter at 256.
    s.random = [this](std::span<unsigned char> buf) {
      if (random_fails_) return false;
      for (auto& b : buf) b = static_cast<unsigned char>(next_byte_++);
      return true;
    };
    s.pool = &pool_;
    // The fake's server library refuses request headers over 8 KiB, so the userinfo check of a
    // longer token is answered here; every other token goes to the fake over the wire.
    s.userinfo = [this](const net::HttpsClient& client, const std::string& token) -> Result<void> {
      if (token.size() > 8000) {
        // Kept so that ExchangeOutcomes can tell which long token got as far as this check.
        long_token_checked_ = token.size();
        return {};
      }
      TRY(auto identity, velm_get(client, token, "userinfo"));
      (void)identity;
      return {};
    };
    register_sign_in_commands(dispatcher_, std::move(s));
    EcosystemServices eco;
    eco.net = net;
    // Both command sets share the dispatcher and the same network options, so a test can run a
    // disconnect in the middle of a sign-in and both talk to the fake.
    register_ecosystem_commands(dispatcher_, std::move(eco));
    {
      // The sign-in state outlives the fixture, so a sign-in left pending by an earlier test has
      // to be dropped here. The attempt number is not reset, which is why tests compare it with
      // its value before the start.
      std::lock_guard lock(sign_in_state().pending_mutex);
      sign_in_state().pending.reset();
    }
    if (have_vault()) {
      // The keyring outlives the fixture as well, so a token stored by an earlier test is removed
      // before this one starts.
      ASSERT_TRUE(delete_velm_session());
    }
  }
  void TearDown() override {
    if (have_vault()) (void)delete_velm_session();
  }

  // Turns the asynchronous reply into a blocking call. The callback holds the promise by
  // reference, so this function must not return before the reply is there, and get() sees to that.
  // The label is the calling window, which lets a test call from somewhere other than "main".
  Reply call(std::string_view name, std::optional<std::string> label = "main") {
    CallContext ctx;
    ctx.app = &host_;
    ctx.state = &state_;
    ctx.window_label = std::move(label);
    ctx.page_url = "drelvaunt://localhost/index.html";
    std::promise<Reply> reply;
    auto answered = reply.get_future();
    EXPECT_TRUE(dispatcher_.invoke(name, json::object(), std::move(ctx), [&](Reply r) { reply.set_value(std::move(r)); }));
    EXPECT_EQ(answered.wait_for(30s), std::future_status::ready);
    return answered.get();
  }

  // Opens the window; the authorize URL's query.
  std::map<std::string, std::string> start() {
    const Reply r = call("ecosystem_sign_in");
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.json_text, "null");
    const auto opened = host_.opened();
    // No window means no query. The callers' at("state") then throws and fails the test.
    if (opened.empty()) return {};
    return query_of(opened.back().url);
  }
  // Encodes both values the way decode_form reads them, so characters such as "&" or "+" survive
  // the trip.
  std::string callback_with(const std::string& code, const std::string& state) {
    return std::string(callback) + "?code=" + encode_form_component(code) + "&state=" + encode_form_component(state);
  }

  test::TempEnv env_;
  std::unique_ptr<test::FakeHttps> velm_;
  Host host_;
  AppState state_;
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<long long> offset_ms_{0};
  std::atomic<bool> random_fails_{false};
  std::atomic<std::size_t> long_token_checked_{0};
  unsigned next_byte_ = 0;
  // Members are destroyed in reverse order, so the dispatcher and then the pool go first, before
  // the host, the state and the fake that their work refers to. Keep these two last.
  TaskPool pool_;
  Dispatcher dispatcher_{&pool_};
};

TEST(SignInCodec, TokensChallengeAndForm) {
  // RFC 7636 appendix B: the verifier and its S256 challenge.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto token = random_url_token();
  ASSERT_TRUE(token);
  // 43 unpadded base64url characters are what 32 bytes encode to: 256 bits at 6 per character make
  // 42.67, rounded up. It is also the shortest verifier RFC 7636 allows.
  EXPECT_EQ(token->size(), 43u);
  EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(*token, random_url_token().value());
  // A random source that reports failure must give an error, never a token made from a buffer
  // nobody filled.
  EXPECT_EQ(random_url_token([](std::span<unsigned char>) { return false; }).error(), sign_in_start_failed_text);
  const std::map<std::string, std::string> expect = {{"a", "3"}, {"b", "x y"}, {"c", ""}, {"d e", "%zz"}};
  // Covers the decoder's rules in one string: of the values 1, 2 and 3 for "a" the last wins, the
  // empty pair in "&&" is skipped, "c" without "=" gets an empty value, "+" and "%20" become
  // spaces, and the malformed "%zz" stays as it is.
  EXPECT_EQ(decode_form("a=1&a=2&&b=x+y&c&d%20e=%zz&a=3"), expect);
  EXPECT_TRUE(decode_form("").empty());
  // Form encoding, not plain percent encoding: a space becomes "+", "*" stays and "~" is escaped.
  EXPECT_EQ(encode_form_component("a b:/?&=*-._~"), "a+b%3A%2F%3F%26%3D*-._%7E");
}

TEST_F(SignIn, WindowAndAuthorizeUrl) {
  // The counter goes on from earlier tests in the same process, so only the step of one can be
  // checked.
  const auto before = current_attempt();
  const auto q = start();
  EXPECT_EQ(current_attempt(), before + 1);
  const auto opening = host_.opened().at(0);
  EXPECT_EQ(opening.label, "ecosystem-sign-in");
  EXPECT_EQ(opening.title, "Sign in to your Quelmaris account");
  EXPECT_EQ(opening.width, 560);
  EXPECT_EQ(opening.height, 780);
  EXPECT_EQ(opening.min_width, 440);
  EXPECT_EQ(opening.min_height, 540);
  EXPECT_TRUE(opening.center);
  const auto p = pending();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->attempt, before + 1);
  EXPECT_EQ(p->state.size(), 43u);
  EXPECT_EQ(p->code_verifier.size(), 43u);
  // The challenge is worked out again from the pending verifier, which ties what the browser sends
  // to what the exchange will prove later. The state goes in unescaped because its alphabet needs
  // no escaping, unlike the redirect URI.
  EXPECT_EQ(opening.url, velm("/api/browser-sso/authorize?client_id=quelmaris-drelvaunt&redirect_uri=quelmaris-drelvaunt%3A%2F%2Fauth%2Fcallback&response_type=code&code_challenge_method=S256&code_challenge=" +
                           code_challenge(p->code_verifier) + "&state=" + p->state));
  EXPECT_EQ(q.at("state"), p->state);

  // Again while the window is open: it comes to the front, nothing else changes.
  const Reply again = call("ecosystem_sign_in");
  EXPECT_TRUE(again.ok) << again.message;
  EXPECT_EQ(host_.opened().size(), 1u);
  EXPECT_EQ(current_attempt(), before + 1);
  EXPECT_EQ(pending()->state, p->state);
  EXPECT_THAT(host_.actions(), ::testing::ElementsAre("show ecosystem-sign-in", "focus ecosystem-sign-in"));
}

// Three ways to fail before a window exists, each with a text of its own: the wrong calling
// window, no random bytes, and a host that won't open the window. random_fails_ is cleared before
// the third, or that call would stop at the second failure again.
TEST_F(SignIn, RefusalsBeforeAnyWindow) {
  const Reply other = call("ecosystem_sign_in", "social-console");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.message, "Open this action in Drelvaunt.");
  random_fails_ = true;
  const Reply no_random = call("ecosystem_sign_in");
  EXPECT_EQ(no_random.message, sign_in_start_failed_text);
  random_fails_ = false;
  host_.refuse_open = true;
  const Reply no_window = call("ecosystem_sign_in");
  EXPECT_EQ(no_window.message, sign_in_open_failed_text);
  EXPECT_TRUE(host_.opened().empty());
}

TEST_F(SignIn, NavigationFilter) {
  // Should an exchange reach the fake, it gets an error and can't sign anyone in.
  velm_->route(token_path, json_reply(500, "{}"));
  struct Case {
    std::string url;
    // Denied and taken are separate: a taken callback is always denied as a navigation, but a
    // denied URL need not be a callback.
    bool allowed;
    bool taken;  // handed to the callback handler, which took the pending sign-in
  };
  // A launch page whose redirect_uri is the app's own callback is treated as the callback itself
  // once code and state are added to it.
  const std::string launch = velm("/api/browser-sso/launch?x=1&redirect_uri=quelmaris-drelvaunt%3A%2F%2Fauth%2Fcallback");
  // The launch URL is taken only with the app's redirect_uri. With another one, or none, it is an
  // ordinary Velm page and allowed. Velm's host is allowed on another port too, but not over http,
  // and a host that merely begins with Velm's name is denied. The bare callback without a query is
  // denied and leaves the sign-in pending.
  const std::vector<Case> cases = {
      {callback_with("c", "S"), false, true},
      {std::string(callback), false, false},
      {launch + "&code=c&state=S", false, true},
      {velm("/api/browser-sso/launch?redirect_uri=https%3A%2F%2Felsewhere.example%2F&code=c&state=S"), true, false},
      {velm("/api/browser-sso/launch?code=c&state=S"), true, false},
      {velm("/api/browser-sso/authorize?a=b"), true, false},
      {"https://" + velm_host() + ":8443/x", true, false},
      {"http://" + velm_host() + "/api/browser-sso/launch?redirect_uri=quelmaris-drelvaunt%3A%2F%2Fauth%2Fcallback&code=c&state=S",
       false, false},
      {"https://elsewhere.example/", false, false},
      {"https://" + velm_host() + ".elsewhere.example/", false, false},
      {"file:///etc/passwd", false, false},
      {"about:blank", true, false},
      {"quelmaris-drelvaunt://other/callback?code=c&state=S", false, false},
      {"not a url", false, false},
  };
  // Opens the one window all rows navigate in. It also raises the attempt number to at least 1,
  // which makes attempt 0 below a passed one.
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    {
      // Set again for each row, because a taken callback empties it. "S" is the state the URLs
      // carry.
      std::lock_guard lock(sign_in_state().pending_mutex);
      // An attempt already passed, so a taken callback's exchange ends silently.
      sign_in_state().pending = PendingSignIn{"S", "V", base_, 0};
    }
    EXPECT_EQ(host_.navigate(c.url), c.allowed);
    // Read straight after navigate(), so the filter has to take the pending sign-in before it
    // returns, not later on the pool.
    EXPECT_EQ(!pending().has_value(), c.taken);
  }
}

TEST_F(SignIn, CallbackChecks) {
  velm_->route(token_path, json_reply(500, "{}"));
  start();
  struct Case {
    const char* name;
    std::string pending_state;
    std::string query;
    // How far the clock stands past the moment the pending sign-in was made.
    long long age_ms;
    bool taken;
  };
  // The two sides of the length limit: a code of 255 bytes is taken, one of 256 is ignored.
  const std::string code255(255, 'c');
  const std::string code256(256, 'c');
  // When a parameter repeats, the last one decides, even if it is empty: "code=c&code=" has no
  // code. In the rows with a non-UTF-8 or tab state the pending state equals the decoded one, so
  // the refusal comes from the text check and not from a mismatch. The age limit is exclusive:
  // 599999 ms passes, 600000 does not.
  const std::vector<Case> cases = {
      {"plain", "S", "code=c&state=S", 0, true},
      {"last state wins", "S", "code=c&state=X&state=S", 0, true},
      {"earlier state loses", "S", "code=c&state=S&state=X", 0, false},
      {"plus is a space", "a b", "code=c&state=a+b", 0, true},
      {"percent decoded", "a/b", "code=c&state=a%2Fb", 0, true},
      {"wrong state", "S", "code=c&state=s", 0, false},
      {"no state", "S", "code=c", 0, false},
      {"last code wins", "S", "code=&code=c&state=S", 0, true},
      {"last code empty", "S", "code=c&code=&state=S", 0, false},
      {"code 255 bytes", "S", "code=" + code255 + "&state=S", 0, true},
      {"code 256 bytes", "S", "code=" + code256 + "&state=S", 0, false},
      {"no code", "S", "state=S", 0, false},
      // The page makes the query up: a code or state that is not text is no callback.
      {"code not UTF-8", "S", "code=%FF&state=S", 0, false},
      {"code cut inside a character", "S", "code=c%C3&state=S", 0, false},
      {"code with NUL", "S", "code=c%00d&state=S", 0, false},
      {"code with a line feed", "S", "code=c%0Ad&state=S", 0, false},
      {"code with DEL", "S", "code=c%7F&state=S", 0, false},
      {"code with a C1 control", "S", "code=c%C2%85&state=S", 0, false},
      {"code of other letters", "S", "code=%C3%A9%E2%82%AC&state=S", 0, true},
      {"state not UTF-8", "\xff", "code=c&state=%FF", 0, false},
      {"state with a tab", "a\tb", "code=c&state=a%09b", 0, false},
      {"599.999 s old", "S", "code=c&state=S", 599999, true},
      {"600 s old", "S", "code=c&state=S", 600000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pending sign-ins below start at base_, so this offset is exactly their age. Each row sets it
    // anew, so an old age does not carry over.
    offset_ms_ = c.age_ms;
    {
      std::lock_guard lock(sign_in_state().pending_mutex);
      sign_in_state().pending = PendingSignIn{c.pending_state, "V", base_, 0};
    }
    // The callback URL is never loaded, whether or not the handler takes it.
    EXPECT_FALSE(host_.navigate(std::string(callback) + "?" + c.query));
    const auto left = pending();
    EXPECT_EQ(!left.has_value(), c.taken);
    if (left) {
      EXPECT_EQ(left->state, c.pending_state) << "an ignored callback leaves the pending sign-in as it was";
    }
  }
}

TEST_F(SignIn, WrongStateThenRightAndClosedWindow) {
  REQUIRE_VAULT();
  velm_->route(token_path, json_reply(200, R"({"access_token":"tok-1"})"));
  velm_->route(userinfo_path, json_reply(200, R"({"sub":"u1"})"));
  const auto q = start();
  // A wrong state must cost nothing: no request goes out and the sign-in stays pending, so the
  // right callback that follows still works.
  EXPECT_FALSE(host_.navigate(callback_with("c1", q.at("state") + "x")));
  EXPECT_EQ(velm_->request_count(), 0u);
  ASSERT_TRUE(pending());
  EXPECT_FALSE(host_.navigate(callback_with("c1", q.at("state"))));
  // The checks below run as soon as this event arrives, so they rely on the token being stored and
  // the windows being closed and raised before the event is emitted.
  const auto event = host_.wait_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event, "ecosystem-account-changed");
  EXPECT_EQ(event->payload.dump(), R"({"error":null})");
  EXPECT_EQ(event->target, "main");
  EXPECT_EQ(read_velm_session().value(), "tok-1");
  EXPECT_THAT(host_.actions(), ::testing::ElementsAre("close ecosystem-sign-in", "show main", "focus main"));

  // The request the exchange made, and the proof the verifier belongs to the challenge.
  const auto reqs = velm_->requests();
  // Two requests are expected, the exchange and then the userinfo check. The ASSERT guards the
  // indexing below.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  const json body = json::parse(reqs[0].body);
  // Compares the whole body as text, with its keys sorted. The verifier is taken from the body
  // itself, and the next check proves it by hashing it to the challenge the authorize URL carried.
  EXPECT_EQ(reqs[0].body, R"({"client_id":"quelmaris-drelvaunt","code":"c1","code_verifier":")" +
                              body.value("code_verifier", "") +
                              R"(","grant_type":"authorization_code","redirect_uri":"quelmaris-drelvaunt://auth/callback"})");
  EXPECT_EQ(code_challenge(body.value("code_verifier", "")), q.at("code_challenge"));
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok-1");

  // A new window, closed by the user: its callback finds nothing pending.
  const auto q2 = start();
  // Runs the window's on_closed callback, which is what drops the pending sign-in.
  host_.close_window(sign_in_window_label);
  EXPECT_FALSE(pending());
  {
    // The filter of a window that has gone, as a late navigation would still reach it.
    const auto opening = host_.opened().back();
    // Asks the filter directly, since host_.navigate() returns false for a closed window without
    // asking it. The sense is therefore reversed here: true means denied.
    EXPECT_TRUE(opening.on_navigate(callback_with("c2", q2.at("state")))) << "the callback is still denied";
  }
  // An exchange that must not happen gives no signal to wait for, so the test leaves it some time
  // and then checks that the count is still 2.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(velm_->requests().size(), 2u);
}

TEST_F(SignIn, ExchangeOutcomes) {
  REQUIRE_VAULT();
  struct Case {
    const char* name;
    FakeReply token_reply;
    FakeReply userinfo_reply;
    std::optional<std::string> error;
    // No value means nothing was stored, which is different from a stored empty token.
    std::optional<std::string> stored;
  };
  // The longest token that is accepted, and below it the first length that is refused.
  const std::string tok16383(16383, 't');
  const std::string tok16384(16384, 't');
  // Valid JSON with a usable token, padded with 1048576 bytes, so the whole body is over a
  // mebibyte and size is the only reason to refuse it.
  FakeReply oversized = json_reply(200, R"({"access_token":"t","pad":")" + std::string(1024 * 1024, 'p') + "\"}");
  const FakeReply user_ok = json_reply(200, R"({"sub":"u1"})");
  // An empty token is not refused by the exchange itself: it goes on to userinfo, whose answer
  // decides, so the same reply ends in an error in one row and in a stored "" in the next. A
  // failing status wins over a token in its body. When userinfo fails, a good token isn't stored
  // either.
  const std::vector<Case> cases = {
      {"16383-byte token", json_reply(200, R"({"access_token":")" + tok16383 + "\"}"), user_ok, std::nullopt, tok16383},
      {"16384-byte token", json_reply(200, R"({"access_token":")" + tok16384 + "\"}"), user_ok,
       std::string(exchange_no_token_text), std::nullopt},
      {"empty token, userinfo refuses", json_reply(200, R"({"access_token":""})"), json_reply(401, "{}"),
       std::string(velm_expired_text), std::nullopt},
      {"empty token, userinfo accepts", json_reply(200, R"({"access_token":""})"), user_ok, std::nullopt, ""},
      {"token a number", json_reply(200, R"({"access_token":7})"), user_ok, std::string(exchange_no_token_text),
       std::nullopt},
      {"no token member", json_reply(200, R"({"token":"t"})"), user_ok, std::string(exchange_no_token_text),
       std::nullopt},
      {"status 400", json_reply(400, R"({"access_token":"t"})"), user_ok, std::string(exchange_failed_text),
       std::nullopt},
      {"status 503", json_reply(503, R"({"access_token":"t"})"), user_ok, std::string(exchange_failed_text),
       std::nullopt},
      {"not JSON", json_reply(200, "<html>ok</html>"), user_ok, std::string(exchange_invalid_text), std::nullopt},
      {"over a mebibyte", oversized, user_ok, std::string(exchange_invalid_text), std::nullopt},
      {"userinfo down", json_reply(200, R"({"access_token":"t"})"), json_reply(500, "{}"),
       std::string(velm_unavailable_text), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the token of the row before, so that finding none afterwards says something about
    // this row.
    ASSERT_TRUE(delete_velm_session());
    velm_->route(token_path, c.token_reply);
    velm_->route(userinfo_path, c.userinfo_reply);
    // The host keeps the events of earlier rows, and wait_event would return the first row's, so
    // each row waits for one more than it started with. The loop below gives up after 400 waits of
    // 50 ms, 20 seconds.
    const std::size_t events_before = host_.emitted().size();
    const auto q = start();
    EXPECT_FALSE(host_.navigate(callback_with("c", q.at("state"))));
    for (int i = 0; i < 400 && host_.emitted().size() == events_before; ++i) std::this_thread::sleep_for(50ms);
    const auto events = host_.emitted();
    ASSERT_EQ(events.size(), events_before + 1);
    const json expect = {{"error", c.error ? json(*c.error) : json(nullptr)}};
    EXPECT_EQ(events.back().payload, expect);
    EXPECT_EQ(read_velm_session().value(), c.stored);
    // The window closes after a failure as well. The next row depends on this: with the window
    // still open, start() would only raise it.
    EXPECT_FALSE(host_.window_exists(sign_in_window_label));
  }
  // The 16384-byte row runs after the accepted one and would have overwritten this value had its
  // token reached the check.
  EXPECT_EQ(long_token_checked_, 16383u) << "only the accepted long token reached the userinfo check";
}

TEST_F(SignIn, DisconnectDuringTheExchangeWinsSilently) {
  REQUIRE_VAULT();
  FakeReply held = json_reply(200, R"({"access_token":"tok-late"})");
  // The fake holds this reply until the gate is released, which keeps the exchange open for as
  // long as the test needs.
  held.gate = "token";
  velm_->route(token_path, held);
  velm_->route(userinfo_path, json_reply(200, R"({"sub":"u1"})"));
  const auto q = start();
  EXPECT_FALSE(host_.navigate(callback_with("c", q.at("state"))));
  // Without this wait the disconnect could run before the token request was sent, and the test
  // would cover a different order of events.
  ASSERT_TRUE(velm_->wait_held("token", 10s));
  const Reply off = call("ecosystem_disconnect");
  EXPECT_TRUE(off.ok) << off.message;
  velm_->release("token");
  // Waits up to 200 times 25 ms, 5 seconds, for the userinfo request. Not seeing it is no failure,
  // as what counts is the end state checked below.
  for (int i = 0; i < 200; ++i) {
    bool seen = false;
    for (const auto& r : velm_->requests()) seen |= r.target == userinfo_path;
    if (seen) break;
    std::this_thread::sleep_for(25ms);
  }
  // Leaves time for whatever follows the userinfo reply, since a late store or event is exactly
  // what must not happen.
  std::this_thread::sleep_for(500ms);
  // The late token is dropped and nobody is told: no session, no event, and the main window isn't
  // raised. Closing the sign-in window is the only action left.
  EXPECT_EQ(read_velm_session().value(), std::nullopt);
  EXPECT_TRUE(host_.emitted().empty());
  EXPECT_FALSE(host_.window_exists(sign_in_window_label));
  EXPECT_THAT(host_.actions(), ::testing::ElementsAre("close ecosystem-sign-in"));
}

}  // namespace
}  // namespace qd::ecosystem
