/*
 * Runs the assistant's commands in-process against a loopback HTTPS fake, with the conversation
 * files under a temporary home. SetUp trusts the test CA, starts the fake, routes both provider
 * names to its port and registers the commands; a test then calls them through the dispatcher as
 * the main window. Replies come back to the caller, while later effects are read from the stored
 * files and from the events the host recorded. Response tasks can outlast the call that started
 * them, so the fixture waits for them before it cleans up.
 */
#include "fixture.hpp"

#include <cstdlib>
#include <future>

#include "build_config.hpp"
#include "core/https_url.hpp"
#include "core/text_provider_key.hpp"
#include "core/uuid.hpp"
#include "core/vault.hpp"
#include "support/dispatch.hpp"
#include "support/files.hpp"
#include "workspace/workspace_store.hpp"

namespace qd::assistant::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// One CA serves the whole process, so the CA that SetUp trusts is the same one that signs the
// fake's certificate.
const test::TestCa& trusted_ca() {
  static test::TestCa ca = test::TestCa::create().value();
  return ca;
}

const test::TestCa& untrusted_ca() {
  static test::TestCa ca = test::TestCa::create("Nobody trusts this CA").value();
  return ca;
}

std::string ostrel_host() {
  auto origin = parse_url(build::ostrel_origin);
  return origin && origin->host ? *origin->host : std::string("api.ostrel.example");
}

// Only the exact value "1" counts; unset or any other value means no vault.
bool have_vault() {
  const char* v = std::getenv("QD_IN_SESSION");
  return v && std::string(v) == "1";
}

// An empty request_id gets a fresh UUID; pass one to make turns share a request.
Message turn(std::string role, std::string content, MessageStatus status, std::string request_id) {
  Message m;
  m.id = new_uuid_v4();
  m.request_id = request_id.empty() ? new_uuid_v4() : std::move(request_id);
  m.role = std::move(role);
  m.content = std::move(content);
  m.status = status;
  return m;
}

Conversation byok_conversation(std::vector<Message> messages, std::uint64_t updated_at) {
  Conversation c;
  c.id = new_uuid_v4();
  c.title = "Planted";
  c.route = "byok";
  c.workspace_name = "";
  c.messages = std::move(messages);
  c.updated_at = updated_at;
  c.owner = "byok-local";
  return c;
}

void StoreWatchingHost::emit(std::string_view event, json payload, std::optional<std::string> target) {
  if (event == "assistant-changed") {
    const std::string id = payload.value("conversationId", "");
    std::optional<Message> last;
    std::error_code ec;
    // The file is read before the base class records the event and outside the mutex, which guards
    // only seen_. The error_code overload keeps a missing file from throwing.
    if (fs::is_regular_file(file_of_(id), ec))
      if (auto parsed = parse_conversation(test::read_file(file_of_(id))); parsed && !parsed->messages.empty())
        last = parsed->messages.back();
    std::lock_guard lock(mutex_);
    // An entry is added even when no turn could be read, so the number of entries for an id equals
    // its announcements.
    seen_.emplace_back(id, std::move(last));
  }
  RecorderHost::emit(event, std::move(payload), std::move(target));
}

std::vector<std::optional<Message>> StoreWatchingHost::last_turns(const std::string& id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::optional<Message>> out;
  for (const auto& [seen_id, last] : seen_)
    if (seen_id == id) out.push_back(last);
  return out;
}

void AssistantTest::SetUp() {
  ASSERT_TRUE(env_.trust_only(trusted_ca()));
  // The certificate has to cover both names, since clients connect to loopback but still ask for
  // the real host.
  auto fake = test::FakeHttps::start(trusted_ca().issue({provider_host, ostrel_host()}).value());
  ASSERT_TRUE(fake) << fake.error();
  fake_ = std::move(*fake);

  state_.workspaces = std::make_shared<WorkspaceStore>();
  AssistantServices services;
  services.pool = &pool_;
  services.net.connect_timeout = std::chrono::seconds(5);
  for (const std::string& name : {std::string(provider_host), ostrel_host()})
    services.net.connect_to.push_back(name + ":443:127.0.0.1:" + std::to_string(fake_->port()));
  register_assistant_commands(dispatcher_, services);

  if (have_vault()) {
    ASSERT_TRUE(vault_write_secret(byok_text_account, std::nullopt));
    ASSERT_TRUE(vault_write_secret(ostrel_account_name, std::nullopt));
  }
}

void AssistantTest::TearDown() {
  // A timeout here ends only wait_idle, because ASSERT returns from the function it stands in; the
  // vault is still cleared.
  wait_idle();
  if (have_vault()) {
    (void)vault_write_secret(byok_text_account, std::nullopt);
    (void)vault_write_secret(ostrel_account_name, std::nullopt);
  }
}

void AssistantTest::wait_idle() { ASSERT_TRUE(wait_for_response_tasks(std::chrono::seconds(30))); }

// The context points into the fixture, so it must not outlive the test.
CallContext AssistantTest::main_caller() {
  CallContext ctx;
  ctx.app = &host_;
  ctx.state = &state_;
  ctx.window_label = "main";
  ctx.page_url = app_page;
  return ctx;
}

Reply AssistantTest::call(std::string_view name, const json& args) { return call_as(name, args, main_caller()); }

Reply AssistantTest::call_as(std::string_view name, const json& args, CallContext caller) {
  return test::call_and_wait(dispatcher_, name, args, std::move(caller));
}

// A failed call marks the test failed but does not stop it; the caller gets a null json, which
// create_conversation turns into an empty id.
json AssistantTest::ok(std::string_view name, const json& args) {
  Reply r = call(name, args);
  EXPECT_TRUE(r.ok) << name << ": " << r.message;
  return r.ok ? json::parse(r.json_text) : json();
}

std::string AssistantTest::refused(std::string_view name, const json& args) {
  Reply r = call(name, args);
  EXPECT_FALSE(r.ok) << name << " answered " << r.json_text;
  return r.message;
}

std::string AssistantTest::create_conversation(const std::string& route) {
  json made = ok("assistant_create", {{"route", route}, {"workspaceId", nullptr}});
  return made.is_object() ? made["id"].get<std::string>() : std::string();
}

// Returns the answer to the send command itself; the finished turn is read afterwards with stored.
json AssistantTest::send_and_wait(const std::string& conversation_id, const std::string& text) {
  json sent = ok("assistant_send", {{"conversationId", conversation_id}, {"message", text}, {"requestId", new_uuid_v4()}});
  wait_idle();
  return sent;
}

fs::path AssistantTest::data_dir() const { return env_.home() / ".local/share/io.quelmaris.drelvaunt"; }
fs::path AssistantTest::store_dir() const { return data_dir() / "assistant"; }
fs::path AssistantTest::file_of(const std::string& id) const { return store_dir() / (id + ".json"); }

void AssistantTest::plant(const Conversation& c) { test::put_file(file_of(c.id), encode_conversation(c).dump()); }

Conversation AssistantTest::stored(const std::string& id) {
  auto parsed = parse_conversation(test::read_file(file_of(id)));
  // The streamed error() is evaluated only when parsing failed.
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : Conversation{};
}

// Both values are pasted unescaped between double quotes, so they must not contain quotes or
// backslashes.
void AssistantTest::provider_config(const std::string& base_url, const std::string& model) {
  test::put_file(env_.home() / ".config/quelmaris/config.yaml",
                 "byok:\n  api_key: \"\"\n  base_url: \"" + base_url + "\"\n  model: \"" + model + "\"\n");
}

void AssistantTest::provider_key(const std::optional<std::string>& key) {
  ASSERT_TRUE(vault_write_secret(byok_text_account, key));
}

void AssistantTest::ostrel_account(const std::optional<std::string>& user_id, const std::string& email) {
  if (!user_id) {
    ASSERT_TRUE(vault_write_secret(ostrel_account_name, std::nullopt));
    return;
  }
  ASSERT_TRUE(vault_write_secret(ostrel_account_name, serialize_account({"session-token", *user_id, email})));
}

void AssistantTest::provider_replies(const std::string& text) {
  test::FakeReply r;
  r.headers = {{"Content-Type", "application/json"}};
  // For the text "hi" the body is {"choices":[{"message":{"content":"hi","role":"assistant"}}]}.
  r.body = json{{"choices", json::array({json{{"message", json{{"role", "assistant"}, {"content", text}}}}})}}.dump();
  fake_->route("/v1/chat/completions", r);
}

std::vector<std::string> AssistantTest::events_seen() const {
  std::vector<std::string> out;
  for (const auto& e : host_.events()) {
    std::string line = e.name + ":";
    if (e.name == "assistant-changed") line += e.payload.value("conversationId", "?");
    else if (e.name == "assistant-storage-error") line += e.payload.value("message", "?");
    else line += e.payload.dump();
    // An event without a target also differs from "main", so a broadcast gets the suffix too, as
    // in "assistant-changed:<id> (not to main only)".
    if (e.target != std::optional<std::string>("main")) line += " (not to main only)";
    out.push_back(line);
  }
  return out;
}

}  // namespace qd::assistant::testing
