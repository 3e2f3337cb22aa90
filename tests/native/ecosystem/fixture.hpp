#pragma once
// What the account tests share: a private home, fakes of Velm and Tarsk on loopback reached under
// their real names, the vault of this binary's own keyring session, the commands in a dispatcher
// of their own, and a host that keeps the windows it is asked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/settings.hpp"
#include "core/task_pool.hpp"
#include "ecosystem/commands.hpp"
#include "ecosystem/receipts.hpp"
#include "support/fake_https.hpp"
#include "support/headless_host.hpp"
#include "support/temp_env.hpp"
#include "support/test_ca.hpp"

namespace qd::ecosystem::testing {

inline constexpr const char* app_page = "drelvaunt://localhost/index.html";

std::string velm_host();
std::string tarsk_host();
const test::TestCa& trusted_ca();

bool have_vault();
#define REQUIRE_VAULT() \
  if (!::qd::ecosystem::testing::have_vault()) GTEST_SKIP() << "needs a private keyring session"

// Windows as the shell would keep them, without a display.
class WindowHost : public test::QuietHost {
 public:
  void request_exit(int code) override;
  bool window_exists(std::string_view label) override;
  void close_window(std::string_view label) override;
  bool try_show_window(std::string_view label) override;
  bool try_focus_window(std::string_view label) override;
  bool try_open_remote_window(RemoteWindowRequest opening) override;

  void add(const std::string& label);
  std::vector<RemoteWindowRequest> opened() const;
  std::vector<std::string> actions() const;  // "show x", "focus x", "close x", in order
  std::vector<int> exits() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, bool, std::less<>> windows_;
  std::vector<RemoteWindowRequest> opened_;
  std::vector<std::string> actions_;
  std::vector<int> exits_;
};

class EcosystemTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Services handed to the commands; a test may fill members before calling install().
  EcosystemServices services;
  // Registers the commands with `services` (done by the first call otherwise).
  void install();

  CallContext main_caller();
  Reply call(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  Reply call_as(std::string_view name, const nlohmann::json& args, CallContext caller);
  nlohmann::json ok(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  std::string refused(std::string_view name, const nlohmann::json& args = nlohmann::json::object());

  // A proxy stand-in that sends the request straight to the Tarsk fake with the token as Bearer.
  ProxyRequest direct_proxy();
  // Requests the fakes saw for one path (without the query).
  std::size_t seen(const test::FakeHttps& fake, const std::string& path) const;

  std::filesystem::path data_dir() const;
  std::filesystem::path runs_file() const;
  void plant_runs(const std::string& text);

  test::TempEnv env_;
  std::unique_ptr<test::FakeHttps> velm_;
  std::unique_ptr<test::FakeHttps> tarsk_;
  WindowHost host_;
  AppState state_;
  TaskPool pool_;
  Dispatcher dispatcher_{&pool_};
  bool installed_ = false;
  net::NetOptions net_{};
};

// A receipt that passes every check.
LocalRun valid_run(std::string id = "", std::string status = "running");
nlohmann::json run_json(const LocalRun& run);

// A reply of the fake services with a JSON body.
inline test::FakeReply json_reply(int status, std::string body) {
  return test::FakeReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

}  // namespace qd::ecosystem::testing
