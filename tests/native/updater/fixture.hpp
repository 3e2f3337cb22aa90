#pragma once
// What the updater tests share: Ed25519 pairs made here, a release host fake on loopback reached
// under the build's release host name, a private runtime area, and the commands in a dispatcher
// of their own on a task pool.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/task_pool.hpp"
#include "net/https_client.hpp"
#include "support/fake_https.hpp"
#include "support/recorder_host.hpp"
#include "support/temp_env.hpp"
#include "updater/signature.hpp"

namespace qd::updater::testing {

// A signing pair of the test's own.
class TestSigner {
 public:
  TestSigner();
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;
  PublicKey public_key() const { return public_key_; }
  std::string public_key_base64() const;
  std::vector<unsigned char> sign_raw(std::string_view message) const;
  std::string sign(std::string_view message) const;  // Base64, as a release's signature file

 private:
  void* key_;
  PublicKey public_key_{};
};

std::string base64(const std::vector<unsigned char>& bytes);
// A scripted reply, built field by field.
test::FakeReply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});
std::string release_url(std::string_view path);  // "https://<release host><path>"

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override;

  net::HttpsClient client() const;
  net::NetOptions net_options() const;
  std::filesystem::path updates_dir() const;
  // The regular files of the updates area (none when it does not exist).
  std::vector<std::filesystem::path> stored_files() const;

  // Publishes an installer and its signature on the fake; answers their URLs.
  struct Published {
    std::string url;
    std::string sha256;
    std::string signature_url;
  };
  Published publish(const std::string& name, const std::string& bytes);

  // Commands through a dispatcher, as the page calls them.
  void register_commands();
  Reply call(std::string_view name, const nlohmann::json& args = nlohmann::json::object());

  test::TempEnv env_;
  std::unique_ptr<test::FakeHttps> fake_;
  TestSigner signer_;
  test::RecorderHost host_;
  AppState state_;
  TaskPool pool_;
  Dispatcher dispatcher_{&pool_};
};

}  // namespace qd::updater::testing
