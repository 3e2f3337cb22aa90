/*
 * Prepares each social test: it trusts only the test CA, clears the stored pairing token where a
 * vault is available, and registers the commands with a dispatcher. services() sends the Ostrel
 * host name to loopback, and call() runs a command through the dispatcher with a made-up window
 * and page. ostrel() starts the fake server on first use.
 */
#include "fixture.hpp"

#include <cstdlib>
#include <future>

#include "build_config.hpp"
#include "core/https_url.hpp"
#include "core/vault.hpp"
#include "native_social/device_state.hpp"
#include "support/dispatch.hpp"
#include "support/files.hpp"
#include "support/test_ca.hpp"

namespace qd::social::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One CA serves the whole process, so certificates issued later in ostrel() chain to the one
// SetUp() trusted.
const test::TestCa& trusted_ca() {
  static test::TestCa ca = test::TestCa::create().value();
  return ca;
}

}  // namespace

bool have_vault() {
  const char* v = std::getenv("QD_IN_SESSION");
  // Only the exact value "1" counts; unset or anything else means no vault.
  return v && std::string(v) == "1";
}

std::string ostrel_host() { return *parse_url(build::ostrel_origin).value().host; }

void SocialTest::SetUp() {
  ASSERT_TRUE(env_.trust_only(trusted_ca()));
  if (have_vault()) {
    // Writing nullopt deletes the entry, so a token left by an interrupted run cannot leak into
    // this test.
    ASSERT_TRUE(vault_write_secret(device_token_account, std::nullopt));
  }
  dispatcher_ = std::make_unique<Dispatcher>(&pool_);
  register_social_commands(*dispatcher_, services());
}

void SocialTest::TearDown() {
  if (have_vault()) (void)vault_write_secret(device_token_account, std::nullopt);
}

test::FakeHttps& SocialTest::ostrel() {
  if (!fake_) {
    auto fake = test::FakeHttps::start(trusted_ca().issue({ostrel_host()}).value());
    EXPECT_TRUE(fake) << fake.error();
    fake_ = std::move(*fake);
    // The commands' clients are made per call from services(), so the fake can start late.
    dispatcher_ = std::make_unique<Dispatcher>(&pool_);
    // Registered again because services() now yields the fake's port; the first registration was
    // given port 1.
    register_social_commands(*dispatcher_, services());
  }
  return *fake_;
}

SocialServices SocialTest::services() {
  SocialServices s;
  // Without a fake the name still goes to loopback, to a port nothing listens on.
  const std::string port = fake_ ? std::to_string(fake_->port()) : "1";
  s.net.connect_to.push_back(ostrel_host() + ":443:127.0.0.1:" + port);
  return s;
}

fs::path SocialTest::state_file() const { return device_state_path().value(); }

void SocialTest::plant_state(const std::string& text) { test::put_file(state_file(), text); }

std::string SocialTest::state_text() const { return test::read_file(state_file()); }

Reply SocialTest::call(std::string_view name, const json& args, const std::string& label, const std::string& page) {
  CallContext ctx;
  ctx.app = &host_;
  ctx.state = &app_state_;
  ctx.window_label = label;
  ctx.page_url = page;
  return test::call_and_wait(*dispatcher_, name, args, ctx);
}

Reply SocialTest::host(std::string_view action, const json& data) {
  return call("social_host", {{"action", action}, {"data", data}});
}

std::optional<std::string> SocialTest::vault_token() {
  auto r = vault_read_secret(device_token_account);
  EXPECT_TRUE(r) << r.error();
  // A failed read fails the test and then looks like an absent token.
  return r ? *r : std::nullopt;
}

}  // namespace qd::social::testing
