#pragma once
// What the assistant tests share: a private home and data folder, a provider fake on loopback
// reached under a real name, the vault of the binary's own keyring session, the commands in a
// dispatcher of their own, and a host that records the events they push.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "assistant/commands.hpp"
#include "assistant/conversation.hpp"
#include "assistant/store.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/task_pool.hpp"
#include "support/fake_https.hpp"
#include "support/recorder_host.hpp"
#include "support/temp_env.hpp"
#include "support/test_ca.hpp"

namespace qd::assistant {
// Test output names a status by its text.
inline void PrintTo(MessageStatus status, std::ostream* os) { *os << status_text(status); }
}  // namespace qd::assistant

namespace qd::assistant::testing {

inline constexpr const char* provider_host = "llm.provider.example";
inline constexpr const char* app_page = "drelvaunt://localhost/index.html";

// The Ostrel service's host as this build has it; the fake answers for it too.
std::string ostrel_host();

const test::TestCa& trusted_ca();
const test::TestCa& untrusted_ca();

// Inside the private session (tests/support/with-session), whose keyring these tests may fill.
bool have_vault();
#define REQUIRE_VAULT() \
  if (!::qd::assistant::testing::have_vault()) GTEST_SKIP() << "needs a private keyring session"

// The failure's text, or "<ok>".
inline std::string error_of(const Result<void>& r) { return r ? "<ok>" : r.error(); }

// A turn of a planted conversation.
Message turn(std::string role, std::string content, MessageStatus status = MessageStatus::Complete,
             std::string request_id = "");
// A planted conversation of the "byok" route; its id is fresh unless given.
Conversation byok_conversation(std::vector<Message> messages = {}, std::uint64_t updated_at = 1000);

// Records, at each "assistant-changed", the announced conversation's last turn as its file holds
// it at that moment. A stop announces its change before it lets go of the store lock, so what is
// recorded for it is what the stop stored, however soon the stopped response ends after it.
class StoreWatchingHost : public test::RecorderHost {
 public:
  explicit StoreWatchingHost(std::function<std::filesystem::path(const std::string&)> file_of)
      : file_of_(std::move(file_of)) {}

  void emit(std::string_view event, nlohmann::json payload, std::optional<std::string> target) override;
  // One entry per announcement for `id`, in order; none for a file that could not be read.
  std::vector<std::optional<Message>> last_turns(const std::string& id) const;

 private:
  std::function<std::filesystem::path(const std::string&)> file_of_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::optional<Message>>> seen_;
};

class AssistantTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A call from `main` showing the app's page, unless another caller is given.
  CallContext main_caller();
  Reply call(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  Reply call_as(std::string_view name, const nlohmann::json& args, CallContext caller);
  // The result of a call that must succeed, parsed.
  nlohmann::json ok(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  // The message of a call that must fail.
  std::string refused(std::string_view name, const nlohmann::json& args = nlohmann::json::object());

  // A new conversation made through assistant_create; its id.
  std::string create_conversation(const std::string& route = "byok");
  // A send with a fresh request id; waits for its response task to end.
  nlohmann::json send_and_wait(const std::string& conversation_id, const std::string& text);
  void wait_idle();

  std::filesystem::path data_dir() const;   // the application data folder
  std::filesystem::path store_dir() const;  // its folder `assistant`
  std::filesystem::path file_of(const std::string& id) const;
  // Writes the conversation's file as the program would.
  void plant(const Conversation& c);
  Conversation stored(const std::string& id);

  // The text provider as the user saved it: the YAML section and the vault key.
  void provider_config(const std::string& base_url, const std::string& model = "m-1");
  void provider_key(const std::optional<std::string>& key);
  void ostrel_account(const std::optional<std::string>& user_id, const std::string& email = "user@ostrel.example");
  // The fake answers the chat request with this reply text.
  void provider_replies(const std::string& text);

  // "assistant-changed" and "assistant-storage-error" as the page got them, in order.
  std::vector<std::string> events_seen() const;

  test::TempEnv env_;
  std::unique_ptr<test::FakeHttps> fake_;
  StoreWatchingHost host_{[this](const std::string& id) { return file_of(id); }};
  AppState state_;
  TaskPool pool_;
  Dispatcher dispatcher_{nullptr};
};

}  // namespace qd::assistant::testing
