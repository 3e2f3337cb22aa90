#pragma once
// What the campaign worker's tests share: a private home, the worker's state, the commands in a
// dispatcher of their own, a fake Ostrel on loopback under the build's host name, and the vault of
// the binary's own keyring session.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/task_pool.hpp"
#include "native_social/host_bridge.hpp"
#include "native_social/social_state.hpp"
#include "support/fake_https.hpp"
#include "support/window_registry_host.hpp"
#include "support/temp_env.hpp"

namespace qd::social::testing {

inline constexpr const char* app_page = "drelvaunt://localhost/social/index.html";

bool have_vault();
#define REQUIRE_VAULT() \
  if (!::qd::social::testing::have_vault()) GTEST_SKIP() << "needs a private keyring session"

std::string ostrel_host();

// The failure's message, or a marker that cannot equal one when the call succeeded, so a check
// of a message never reads the error of a success.
template <class T>
std::string failure(const Result<T>& r) {
  return r ? std::string("<succeeded>") : r.error();
}

class SocialTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The fake Ostrel, started on first use.
  test::FakeHttps& ostrel();
  SocialServices services();

  std::filesystem::path state_file() const;
  void plant_state(const std::string& text);
  std::string state_text() const;

  Reply call(std::string_view name, const nlohmann::json& args, const std::string& label = "social-console",
             const std::string& page = app_page);
  // social_host from the console with this action and data.
  Reply host(std::string_view action, const nlohmann::json& data = nlohmann::json::object());
  // The vault entry of the device token.
  std::optional<std::string> vault_token();

  test::TempEnv env_;
  test::WindowRegistryHost host_;
  AppState app_state_;
  NativeSocialState& state_ = *(app_state_.social = std::make_shared<NativeSocialState>());
  std::unique_ptr<test::FakeHttps> fake_;
  TaskPool pool_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace qd::social::testing
