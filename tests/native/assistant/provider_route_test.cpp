// The "byok" route end to end: the saved provider settings and the key in a real keyring, a
// conversation sent through the commands, the provider a loopback fake under a real name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "assistant/provider_route.hpp"
#include "core/uuid.hpp"
#include "fixture.hpp"
#include "support/connect_proxy.hpp"
#include "support/files.hpp"

namespace qd::assistant::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using test::FakeReply;

using ProviderRoute = AssistantTest;

// Every file under root that holds `needle`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& needle) {
  std::vector<std::string> out;
  // Passing an error_code keeps the walk from throwing: when opening root or stepping on fails,
  // the iterator becomes the end iterator, so the loop stops and returns what it has found so far.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec) && test::read_file(it->path()).find(needle) != std::string::npos)
      out.push_back(it->path().string());
  return out;
}

TEST_F(ProviderRoute, RequestFormReplyAndEvents) {
  REQUIRE_VAULT();
  // A fresh random part makes the key unique to this run, so the file search at the end can match
  // nothing but this key.
  const std::string key = "sk-route-" + new_uuid_v4_hex();
  provider_config("https://llm.provider.example/v1/", "m-1");
  provider_key(key);
  provider_replies("Hello back, in full.");
  const std::string id = create_conversation();

  json sent = send_and_wait(id, "Hi there");
  // ASSERT rather than EXPECT, because the next line indexes the first request.
  ASSERT_EQ(fake_->request_count(), 1u);
  const auto request = fake_->requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/chat/completions") << "one slash between the base and the endpoint";
  EXPECT_EQ(request.header("Authorization"), "Bearer " + key);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The body is compared as text, not as parsed JSON, so the order of the fields and the lack of
  // spaces count too. The prompt goes through json().dump() to get the quotes and escapes it has
  // inside a JSON body.
  const std::string expected_body = std::string(R"({"model":"m-1","messages":[{"role":"system","content":)") +
                                    json(std::string(assistant_system_prompt)).dump() +
                                    R"(},{"role":"user","content":"Hi there"}],"stream":false})";
  EXPECT_EQ(request.body, expected_body);

  const Conversation c = stored(id);
  // One send stores two messages, the question at index 0 and the reply at index 1.
  ASSERT_EQ(c.messages.size(), 2u);
  EXPECT_EQ(c.messages[1].content, "Hello back, in full.");
  EXPECT_EQ(c.messages[1].status, MessageStatus::Complete);
  EXPECT_EQ(c.messages[1].progress, "Text response received from your provider.");
  EXPECT_TRUE(c.messages[1].assets.empty());
  EXPECT_EQ(ok("assistant_list")[0]["messages"][1]["status"], "complete");
  // Stored, then the final save, then the end of the task: each to `main` only.
  const std::string changed = "assistant-changed:" + id;
  EXPECT_EQ(events_seen(), (std::vector<std::string>{changed, changed, changed}));
  // Comparing with an empty vector, rather than testing empty(), makes a failure print the paths
  // that hold the key.
  EXPECT_EQ(files_holding(env_.root(), key), std::vector<std::string>{}) << "the key is in no file";
}

TEST_F(ProviderRoute, BaseUrlsMeetTheEndpointWithOneSlash) {
  REQUIRE_VAULT();
  provider_key("sk-one");
  provider_replies("ok");
  // Two of the bases below have no /v1, so their requests go to this path and need a route of
  // their own.
  fake_->route("/chat/completions", [&](const test::LoggedRequest&) {
    FakeReply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"choices":[{"message":{"content":"ok"}}]})";
    return r;
  });
  // Bases with no slash, one slash and two slashes at the end must all join the endpoint with a
  // single one. The last row adds an upper-case scheme, a mixed-case host and the default port
  // written out, and must still reach the same fake.
  const std::pair<const char*, const char*> cases[] = {
      {"https://llm.provider.example/v1", "/v1/chat/completions"},
      {"https://llm.provider.example/v1//", "/v1/chat/completions"},
      {"https://llm.provider.example", "/chat/completions"},
      {"https://llm.provider.example/", "/chat/completions"},
      {"HTTPS://LLM.Provider.example:443/v1/", "/v1/chat/completions"},
  };
  for (const auto& [base, target] : cases) {
    provider_config(base);
    // The request log grows over the whole loop, so each case is measured against the count before
    // its send, and its own request is the last one in the log.
    const std::size_t before = fake_->request_count();
    const std::string id = create_conversation();
    send_and_wait(id, "hi");
    ASSERT_EQ(fake_->request_count(), before + 1) << base;
    EXPECT_EQ(fake_->requests().back().target, target) << base;
    EXPECT_EQ(stored(id).messages[1].status, MessageStatus::Complete) << base;
  }
}

TEST(ProviderRequest, TheLatestTwentyFourContextTurns) {
  std::vector<Message> turns;
  for (int i = 1; i <= 30; ++i) {
    turns.push_back(turn("user", "u" + std::to_string(i)));
    turns.push_back(turn("assistant", "a" + std::to_string(i)));
  }
  // The list ends as it does while a send is under way: the new question, then its reply, still
  // empty and Running. That reply must not be sent to the provider.
  turns.push_back(turn("user", "u31"));
  turns.push_back(turn("assistant", "", MessageStatus::Running));
  Conversation c = byok_conversation(turns);

  // Flattening each message to "role:content" lets one vector comparison check roles, texts and
  // order together.
  auto contents = [](const ordered_json& body) {
    std::vector<std::string> out;
    for (const auto& m : body["messages"]) out.push_back(m["role"].get<std::string>() + ":" + m["content"].get<std::string>());
    return out;
  };
  std::vector<std::string> expected{std::string("system:") + std::string(assistant_system_prompt)};
  // Counting back from u31, the pairs 30 down to 20 give 22 turns, which makes 23 with u31, and
  // a19 is the 24th. The window therefore opens with an assistant turn, and u19 is skipped.
  for (int i = 19; i <= 30; ++i) {
    if (i > 19) expected.push_back("user:u" + std::to_string(i));
    expected.push_back("assistant:a" + std::to_string(i));
  }
  expected.push_back("user:u31");
  EXPECT_EQ(contents(provider_chat_request(c, "m")), expected);

  // Replies that did not complete are left out, their questions stay in.
  c.messages[2 * 25 - 1].status = MessageStatus::Stopped;         // a25
  // With u1 at index 0, question n sits at 2n - 2 and its reply at 2n - 1, so a28 is at index 55.
  c.messages[2 * 28 - 1].status = MessageStatus::NeedsAttention;  // a28
  c.messages[2 * 29 - 1].status = MessageStatus::Running;         // a29, left by an earlier run
  const auto trimmed = contents(provider_chat_request(c, "m"));
  // The system prompt comes on top of the 24 turns. Incomplete replies are dropped before the
  // window is counted, not after: without a25, a28 and a29 three older turns move in, u19, a18 and
  // u18, so the window now starts at u18.
  ASSERT_EQ(trimmed.size(), 25u);
  EXPECT_EQ(trimmed[1], "user:u18");
  for (const char* gone : {"assistant:a25", "assistant:a28", "assistant:a29"})
    EXPECT_EQ(std::count(trimmed.begin(), trimmed.end(), gone), 0) << gone;
  EXPECT_EQ(trimmed.back(), "user:u31");
  EXPECT_EQ(provider_chat_request(c, "m")["stream"], false);
}

// Thirty stored exchanges, one of them left "running" by an earlier run of the app: the send is
// accepted and the provider gets the system prompt and the latest 24 turns.
TEST_F(ProviderRoute, ThirtyExchangesSendTwentyFour) {
  REQUIRE_VAULT();
  provider_config("https://llm.provider.example/v1");
  provider_key("sk-window");
  provider_replies("fine");
  std::vector<Message> turns;
  for (int i = 1; i <= 30; ++i) {
    turns.push_back(turn("user", "u" + std::to_string(i)));
    turns.push_back(turn("assistant", "a" + std::to_string(i), i == 30 ? MessageStatus::Running : MessageStatus::Complete));
  }
  const Conversation c = byok_conversation(turns);
  plant(c);
  // Index 59 is a30, planted as Running but listed as "interrupted" even before the new send.
  EXPECT_EQ(ok("assistant_list")[0]["messages"][59]["status"], "interrupted");
  send_and_wait(c.id, "u31");
  ASSERT_EQ(fake_->request_count(), 1u);
  const json body = json::parse(fake_->requests()[0].body);
  ASSERT_EQ(body["messages"].size(), 25u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  // u31 and u30 are two turns, and the pairs 29 down to 19 give the other 22, so the first turn
  // after the system prompt is u19.
  EXPECT_EQ(body["messages"][1]["content"], "u19") << "a30 never completed";
  EXPECT_EQ(body["messages"][24]["content"], "u31");
  EXPECT_EQ(stored(c.id).messages.back().status, MessageStatus::Complete);
}

// Each case must end in NeedsAttention with its exact progress text. The request count separates
// problems found before anything is sent (0) from those read out of the provider's reply (1).
TEST_F(ProviderRoute, FailuresEndTheTurnNeedingAttention) {
  REQUIRE_VAULT();
  const std::string https_only = "Provider URLs must use HTTPS without credentials, query or fragment";
  const std::string no_key(no_key_message);
  const std::string no_text(no_text_message);
  // The reply is labelled application/json whatever its body, so the "<html>" case fails on the
  // body and not on its content type.
  auto replying = [](int code, std::string body) {
    FakeReply r;
    r.status = code;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
  };
  struct Case {
    const char* name;
    std::string config;  // base URL, or a whole file when it starts with '!'
    // nullopt stands for no stored key. The key with a NUL is built with an explicit length of 6,
    // since a plain literal would end at the NUL and leave the ordinary key "sk-a".
    std::optional<std::string> key;
    // Left at its default in the cases that expect no request, where it is never served.
    FakeReply reply;
    std::string progress;
    std::size_t requests;
  } cases[] = {
      {"plain http base", "http://llm.provider.example/v1", "sk-1", {}, https_only, 0},
      {"base with a query", "https://llm.provider.example/v1?x=1", "sk-1", {}, https_only, 0},
      {"base with credentials", "https://me:pw@llm.provider.example/v1", "sk-1", {}, https_only, 0},
      {"no base", "", "sk-1", {}, "Enter a valid HTTPS API base URL", 0},
      {"unreadable configuration", "!byok: [unclosed", "sk-1", {}, "V4 config is invalid YAML; it was not changed", 0},
      {"no key", "https://llm.provider.example/v1", std::nullopt, {}, no_key, 0},
      {"a key with a line feed", "https://llm.provider.example/v1", "sk-a\nX-Injected: 1", {}, no_key, 0},
      {"a key with a carriage return", "https://llm.provider.example/v1", "sk-a\rX-Injected: 1", {}, no_key, 0},
      {"a key with a NUL", "https://llm.provider.example/v1", std::string("sk-a\0b", 6), {}, no_key, 0},
      {"empty content", "https://llm.provider.example/v1", "sk-1",
       replying(200, R"({"choices":[{"message":{"content":""}}]})"), no_text, 1},
      {"content not text", "https://llm.provider.example/v1", "sk-1",
       replying(200, R"({"choices":[{"message":{"content":7}}]})"), no_text, 1},
      {"no choices", "https://llm.provider.example/v1", "sk-1", replying(200, R"({"choices":[]})"), no_text, 1},
      {"401", "https://llm.provider.example/v1", "sk-1", replying(401, R"({"error":"bad key"})"),
       "Authentication failed or the session expired. Check this route’s account or provider key.", 1},
      {"404", "https://llm.provider.example/v1", "sk-1", replying(404, "no such model"),
       "The service could not finish this request (HTTP 404). Check its status before trying again.", 1},
      {"not JSON", "https://llm.provider.example/v1", "sk-1", replying(200, "<html>"),
       "The service returned an invalid response.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.config.empty() && c.config[0] == '!')
      test::put_file(env_.home() / ".config/quelmaris/config.yaml", c.config.substr(1));
    else
      provider_config(c.config);
    // Key and route are set anew in every pass, nullopt included, so no case runs on what the one
    // before it left behind.
    provider_key(c.key);
    fake_->route("/v1/chat/completions", c.reply);
    const std::size_t before = fake_->request_count();
    // A new conversation for each case keeps its reply at index 1.
    const std::string id = create_conversation();
    send_and_wait(id, "hello");
    EXPECT_EQ(fake_->request_count() - before, c.requests);
    const Message reply = stored(id).messages.at(1);
    EXPECT_EQ(reply.status, MessageStatus::NeedsAttention);
    EXPECT_EQ(reply.progress, c.progress);
  }
}

// A reply within the limit is kept whole; a longer one is kept cut at a character boundary within
// it, so its final save succeeds whatever the provider sent.
TEST_F(ProviderRoute, ALongReplyIsCutAndStillStored) {
  REQUIRE_VAULT();
  provider_config("https://llm.provider.example/v1");
  provider_key("sk-long");
  const std::string exact(200'000, 'x');
  // The euro sign takes three bytes, so the text is 200,002 bytes long. A plain cut at 200,000
  // would keep only the first byte of the sign and leave broken UTF-8; the cut has to fall back to
  // 199,999.
  std::string past = std::string(199'999, 'y') + "\xE2\x82\xAC";  // the euro sign straddles the limit
  // Within the 4 MiB a reply may have, yet too long for the conversation to be saved whole.
  const std::string huge(4'194'200, 'z');
  // The reply is held by pointer to avoid copying the large strings, which outlive the table. The
  // longest one stays 104 bytes below 4 MiB, which leaves room for the JSON wrapped around it.
  struct Case {
    const std::string* reply;
    MessageStatus status;
    std::string kept;
  } cases[] = {
      {&exact, MessageStatus::Complete, exact},
      {&past, MessageStatus::NeedsAttention, std::string(199'999, 'y')},
      {&huge, MessageStatus::NeedsAttention, huge.substr(0, 200'000)},
  };
  for (const auto& c : cases) {
    provider_replies(*c.reply);
    const std::string id = create_conversation();
    send_and_wait(id, "write a lot");
    const Message reply = stored(id).messages.at(1);
    EXPECT_EQ(reply.status, c.status) << c.reply->size();
    EXPECT_EQ(reply.content.size(), c.kept.size());
    // EXPECT_TRUE on the comparison keeps a failure from printing some 200,000 characters; the
    // size check above already gives a readable hint.
    EXPECT_TRUE(reply.content == c.kept);
    if (c.status == MessageStatus::NeedsAttention) {
      EXPECT_EQ(reply.progress, "Provider response exceeded the supported size.");
    }
  }
  // rfind with position 0 can match only at the start of the string, so this tests that no event
  // begins with that prefix.
  for (const auto& e : events_seen()) EXPECT_EQ(e.rfind("assistant-storage-error", 0), std::string::npos) << e;
}

TEST_F(ProviderRoute, ThroughTheEnvironmentsProxyUnderTheRealName) {
  REQUIRE_VAULT();
  provider_config("https://llm.provider.example/v1");
  provider_key("sk-proxy");
  provider_replies("via the tunnel");
  // The proxy maps the provider's real host name to the port of the local fake.
  auto proxy = test::ConnectProxy::start({{provider_host, fake_->port()}});
  ASSERT_TRUE(proxy) << proxy.error();
  // Set before the second dispatcher is built and used, so that its client finds the proxy in the
  // environment.
  env_.set("https_proxy", (*proxy)->url());
  // Commands of their own whose client has no test routing: only the proxy knows the way.
  Dispatcher plain(nullptr);
  register_assistant_commands(plain, AssistantServices{&pool_, {}});
  const std::string id = create_conversation();
  // The answer arrives through a callback that holds this local by reference; waiting on the
  // future below keeps it alive until the callback has run.
  std::promise<Reply> answer;
  CallContext caller = main_caller();
  plain.invoke("assistant_send", {{"conversationId", id}, {"message", "hi"}, {"requestId", new_uuid_v4()}}, caller,
               [&](Reply r) { answer.set_value(std::move(r)); });
  // An ok answer means only that the send was accepted. The provider's text comes later, so the
  // pool has to go idle before the stored reply is read.
  ASSERT_TRUE(answer.get_future().get().ok);
  wait_idle();
  EXPECT_EQ(stored(id).messages[1].content, "via the tunnel");
  const auto connects = (*proxy)->connects();
  ASSERT_EQ(connects.size(), 1u);
  // The base URL names no port, so the tunnel is asked for with the HTTPS default, 443.
  EXPECT_EQ(connects[0].authority, "llm.provider.example:443");
  EXPECT_TRUE(connects[0].tunnelled);
  ASSERT_EQ(fake_->request_count(), 1u);
  // Inside the tunnel the request still carries the provider's own name, not the address of the
  // fake or the proxy.
  EXPECT_EQ(fake_->requests()[0].header("Host"), provider_host);
}

}  // namespace
}  // namespace qd::assistant::testing
