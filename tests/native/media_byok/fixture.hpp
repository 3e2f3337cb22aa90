#pragma once
// What the media tests share: a private home and configuration folder, an OpenRouter fake on
// loopback reached under the build's host name, the commands in a dispatcher of their own on a
// task pool, and the vault of the binary's own keyring session.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/https_url.hpp"
#include "core/task_pool.hpp"
#include "media_byok/records.hpp"
#include "net/https_client.hpp"
#include "support/fake_https.hpp"
#include "support/recorder_host.hpp"
#include "support/temp_env.hpp"
#include "support/test_ca.hpp"

namespace qd::media::testing {

inline constexpr const char* app_page = "drelvaunt://localhost/index.html";

inline const std::string png_signature("\x89PNG\r\n\x1a\n", 8);
// A small PNG-looking file; `tag` makes each one's bytes (and digest) its own.
inline std::string png(const std::string& tag) { return png_signature + "IHDR" + tag; }

// The root every fake of these tests is certified by; SetUp makes the client trust it.
const test::TestCa& trusted_ca();

// Inside the private session (tests/support/with-session), whose keyring these tests may fill.
bool have_vault();
#define REQUIRE_VAULT() \
  if (!::qd::media::testing::have_vault()) GTEST_SKIP() << "needs a private keyring session"

// The host of the build's OpenRouter base, and that base's path.
std::string openrouter_host();
std::string openrouter_path();

// Entries of the media connections' vault service: every account but the text provider's and
// the assistant's.
std::size_t media_vault_entries();

// How far the process's resident memory rose above where it stood while `body` ran, in bytes. The
// peak is reset first where the kernel allows it; run it in a fresh process (test::in_fresh_process)
// so that no earlier test's memory is counted either way.
std::uint64_t peak_resident_growth(const std::function<void()>& body);

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  CallContext caller(const std::string& label = "main");
  Reply call(std::string_view name, const nlohmann::json& args = nlohmann::json::object(),
             const std::string& label = "main");
  // The result of a call that must succeed, parsed.
  nlohmann::json ok(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  // The message of a call that must fail.
  std::string refused(std::string_view name, const nlohmann::json& args = nlohmann::json::object(),
                      const std::string& label = "main");

  std::filesystem::path store_dir() const;  // media-byok in the configuration folder
  std::filesystem::path profiles_file() const { return store_dir() / "profiles.json"; }
  // profiles.json holding these connections, written as the program writes it.
  void plant_profiles(const std::vector<Profile>& profiles);

  // Routes to further fakes, filled by a derived fixture before it calls SetUp; the leading ones
  // come before the OpenRouter fake's, so they can stand in for it.
  std::vector<std::string> extra_connect_to_;
  std::vector<std::string> leading_connect_to_;
  // The client options the registered commands were given.
  net::NetOptions net_;
  test::TempEnv env_;
  std::unique_ptr<test::FakeHttps> fake_;
  test::RecorderHost host_;
  AppState state_;
  TaskPool pool_;
  Dispatcher dispatcher_{&pool_};
};

// The host and the path of a provider's fixed base, the path without a trailing "/": the routes
// append their own.
inline std::string host_of(const char* base) { return *parse_url(base).value().host; }
inline std::string path_of(const char* base) {
  std::string path = parse_url(base).value().path;
  while (path.ends_with('/')) path.pop_back();
  return path;
}

}  // namespace qd::media::testing
