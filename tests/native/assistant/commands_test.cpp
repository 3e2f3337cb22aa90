// The commands around a response: one at a time, retries, stop, the window guard, the status, the
// activity summary, a final save that fails, and the Ostrel owner rule.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "core/uuid.hpp"
#include "core/vault.hpp"
#include "fixture.hpp"
#include "support/files.hpp"

namespace qd::assistant::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeReply;

// Tests that need to act while a response is under way share one order: set up the held provider,
// create a conversation, send, wait until the fake holds the request, act, release the gate, then
// wait until idle before reading what was stored. The gate turns the timing between the test and
// the response into a fixed sequence.
class Commands : public AssistantTest {
 protected:
  // The provider holds each reply at the gate "reply" until released.
  void held_provider() {
    provider_config("https://llm.provider.example/v1");
    provider_key("sk-held");
    FakeReply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"choices":[{"message":{"content":"late answer"}}]})";
    // Until this gate is released the response stays unfinished, which gives a test as long as it
    // needs to send, stop or list in the meantime.
    r.gate = "reply";
    fake_->route("/v1/chat/completions", r);
  }
  // The default request ID is made anew at each call, so two plain sends are two separate
  // requests. A test of retries has to pass the same `rid` itself.
  json send(const std::string& id, const std::string& text, const std::string& rid = new_uuid_v4()) {
    return ok("assistant_send", {{"conversationId", id}, {"message", text}, {"requestId", rid}});
  }
  std::string send_refused(const std::string& id, const std::string& text, const std::string& rid = new_uuid_v4()) {
    return refused("assistant_send", {{"conversationId", id}, {"message", text}, {"requestId", rid}});
  }
  // The gate is opened before the base class tears down, so a test that left early through an
  // ASSERT does not leave a reply held. Releasing a gate that was already released must stay
  // harmless, since most tests have done it themselves.
  void TearDown() override {
    if (fake_) fake_->release("reply");
    AssistantTest::TearDown();
  }
};

TEST_F(Commands, OneResponseAtATime) {
  REQUIRE_VAULT();
  held_provider();
  const std::string a = create_conversation();
  const std::string b = create_conversation();
  send(a, "first");
  // Once the fake holds the request, the first response is certainly in flight, so the refusal
  // below comes from a running response and not from a lucky moment.
  ASSERT_TRUE(fake_->wait_held("reply", 10s));
  // The file's bytes are taken before the refused send, to show that the refusal comes before the
  // new message is stored.
  const std::string b_before = test::read_file(file_of(b));
  EXPECT_EQ(send_refused(b, "second"),
            "An Assistant response is already running. Wait or stop it before sending another message.");
  EXPECT_EQ(test::read_file(file_of(b)), b_before);
  // While it runs, its turn lists as running, not interrupted.
  for (const auto& c : ok("assistant_list")) {
    // Message 0 is the user's turn and message 1 the reply, so index 1 is the turn whose status
    // matters here.
    if (c["id"] == a) {
      EXPECT_EQ(c["messages"][1]["status"], "running");
    }
  }

  fake_->release("reply");
  // The wait is needed: a send made while the first response is still ending could meet the same
  // refusal as above.
  wait_idle();
  EXPECT_EQ(stored(a).messages[1].status, MessageStatus::Complete);
  // The gate stays open once released, so this reply, which uses the same route, arrives without a
  // second release.
  send(b, "second");
  wait_idle();
  EXPECT_EQ(stored(b).messages[1].content, "late answer");
  // Three sends were made and two reached the provider: one for each conversation, none for the
  // refused one.
  EXPECT_EQ(fake_->request_count(), 2u);
}

TEST_F(Commands, ARetryWhileRunningStartsNothing) {
  REQUIRE_VAULT();
  held_provider();
  const std::string id = create_conversation();
  const std::string rid = new_uuid_v4();
  const json first = send(id, "only once", rid);
  ASSERT_TRUE(fake_->wait_held("reply", 10s));
  // Same request ID and same text count as a retry, answered from what is stored. The same ID with
  // other text, just below, is refused instead of being taken for either a retry or a new message.
  const json again = send(id, "only once", rid);
  EXPECT_EQ(again, first) << "the stored conversation, its reply still running";
  EXPECT_EQ(send_refused(id, "something else", rid), "This request ID was already used with another message.");
  EXPECT_EQ(host_.events().size(), 1u) << "only the first send was announced";
  fake_->release("reply");
  wait_idle();
  EXPECT_EQ(fake_->request_count(), 1u);
  // One user turn and one reply: neither the retry nor the refused text added a turn.
  EXPECT_EQ(stored(id).messages.size(), 2u);
}

TEST_F(Commands, StoppingAByokResponse) {
  REQUIRE_VAULT();
  held_provider();
  const std::string id = create_conversation();
  send(id, "take your time");
  ASSERT_TRUE(fake_->wait_held("reply", 10s));

  EXPECT_TRUE(ok("assistant_stop", {{"conversationId", id}}).is_null());
  // The stop ends the provider's call at once, without the provider answering; what the stop
  // stored is read from its own announcement, made before the response could end.
  ASSERT_TRUE(wait_for_response_tasks(5s));
  // Each entry is the conversation's last turn as it stood at one announcement, so the short-lived
  // "stopping" state can be checked after it has been replaced by "stopped".
  const auto turns = host_.last_turns(id);
  ASSERT_EQ(turns.size(), 4u) << "the send, the stop, the final save, the end of the response";
  // An entry can be without a turn, so it is checked before the dereferences below.
  ASSERT_TRUE(turns[1]);
  EXPECT_EQ(turns[1]->status, MessageStatus::Stopping);
  EXPECT_EQ(turns[1]->progress,
            "Stop requested. Waiting for the current connection to finish; remote work may continue.");
  const std::string changed = "assistant-changed:" + id;
  EXPECT_EQ(events_seen(), (std::vector<std::string>{changed, changed, changed, changed}));

  // The turn ends "stopped", and this route sends no cancel request of its own.
  fake_->release("reply");
  // The provider's reply was let go only after the response's task had ended, so no task was left
  // to store "late answer" over the stopped turn.
  Message last = stored(id).messages.back();
  EXPECT_EQ(last.status, MessageStatus::Stopped);
  EXPECT_EQ(last.progress, "Stopped waiting. Remote work may continue; check results before submitting again.");
  ASSERT_EQ(fake_->request_count(), 1u) << "no cancel request on this route";
  EXPECT_EQ(fake_->requests()[0].target, "/v1/chat/completions");

  // Nothing running: nothing changes.
  const std::string bytes = test::read_file(file_of(id));
  // A stop with nothing running still answers null, so the answer alone proves nothing. The file's
  // bytes and the number of events show that it neither stored nor announced anything.
  const std::size_t events = host_.events().size();
  EXPECT_TRUE(ok("assistant_stop", {{"conversationId", id}}).is_null());
  EXPECT_EQ(test::read_file(file_of(id)), bytes);
  EXPECT_EQ(host_.events().size(), events);
  // An ID of the wrong form is an error even when nothing is running, unlike a valid ID, which
  // gets null.
  EXPECT_EQ(refused("assistant_stop", {{"conversationId", "nope"}}), "Invalid conversation ID");
}

TEST_F(Commands, TheGuardRefusesEveryOtherCaller) {
  // The first six callers have a window and meet the guard's text. The last has no label and is
  // told so instead, because the window is looked up before the guard compares it.
  struct Caller {
    const char* name;
    std::optional<std::string> label;
    std::string page;
    std::string expected;
  } callers[] = {
      {"Main", "Main", app_page, "Open this action in Drelvaunt."},
      {"main with a blank", "main ", app_page, "Open this action in Drelvaunt."},
      {"the console", "social-console", app_page, "Open this action in Drelvaunt."},
      {"the result viewer", "assistant-asset", "https://api.ostrel.example/r/1", "Open this action in Drelvaunt."},
      {"main on a remote page", "main", "https://api.ostrel.example/", "Open this action in Drelvaunt."},
      {"main on a look-alike host", "main", "https://localhost.evil.example/", "Open this action in Drelvaunt."},
      {"no window of its own", std::nullopt, app_page, "current webview is not a WebviewWindow"},
  };
  // This conversation is built but not planted on disk, so the store folder does not exist yet and
  // its absence at the end is a real check.
  const Conversation planted = byok_conversation();
  // The arguments are well formed, so a refusal cannot be mistaken for a decoding error.
  const std::pair<const char*, json> commands[] = {
      {"assistant_list", json::object()},
      {"assistant_create", {{"route", "byok"}}},
      {"assistant_send", {{"conversationId", planted.id}, {"message", "hi"}, {"requestId", new_uuid_v4()}}},
      {"assistant_stop", {{"conversationId", planted.id}}},
      {"assistant_status", json::object()},
  };
  for (const auto& caller : callers) {
    // Each context starts as the accepted caller and differs in its label and page alone, so the
    // refusal can come from nothing else.
    CallContext ctx = main_caller();
    ctx.window_label = caller.label;
    ctx.page_url = caller.page;
    for (const auto& [command, args] : commands) {
      Reply r = call_as(command, args, ctx);
      EXPECT_FALSE(r.ok) << caller.name << " " << command;
      EXPECT_EQ(r.message, caller.expected) << caller.name << " " << command;
    }
  }
  EXPECT_FALSE(fs::exists(store_dir())) << "nothing was read or written";
  EXPECT_TRUE(host_.events().empty());
  // The loopback host of a development server is the app's own.
  CallContext dev = main_caller();
  dev.page_url = "http://localhost:5173/";
  // The store folder was just seen to be absent, so this also shows that listing an empty history
  // succeeds.
  EXPECT_TRUE(call_as("assistant_list", json::object(), dev).ok);
}

TEST_F(Commands, StatusOfBothRoutes) {
  REQUIRE_VAULT();
  ostrel_account("u-1", "ada@ostrel.example");
  Reply r = call("assistant_status");
  ASSERT_TRUE(r.ok) << r.message;
  // The raw text is compared, not parsed JSON, which fixes the order of the keys and the use of an
  // empty string for a missing model.
  EXPECT_EQ(r.json_text, R"({"ostrelConnected":true,"email":"ada@ostrel.example","byokConfigured":false,"byokModel":""})");

  provider_key("sk-status");
  // Address and key are both set here, and the empty model alone keeps `byokConfigured` false.
  provider_config("https://llm.provider.example/v1", "");
  EXPECT_EQ(call("assistant_status").json_text,
            R"({"ostrelConnected":true,"email":"ada@ostrel.example","byokConfigured":false,"byokModel":""})")
      << "a model is needed too";
  provider_config("https://llm.provider.example/v1", "m-2");
  // Without an account the email becomes null, not an empty string, while the text provider's half
  // of the answer is unaffected.
  ostrel_account(std::nullopt);
  EXPECT_EQ(call("assistant_status").json_text,
            R"({"ostrelConnected":false,"email":null,"byokConfigured":true,"byokModel":"m-2"})");

  // A stored account that cannot be accepted makes the whole status fail. It is not reported as
  // "not connected", as the missing account above was.
  ASSERT_TRUE(vault_write_secret(ostrel_account_name, std::string(R"({"token":"t","user_id":7,"email":"x"})")));
  EXPECT_EQ(refused("assistant_status"), "Reconnect your Ostrel account.");
}

TEST_F(Commands, ActivitySummary) {
  // With nothing stored the section has an empty list and no `error` key. The key appears only in
  // the failure cases further down.
  EXPECT_EQ(assistant_activity_section(), R"({"conversations":[]})");

  // The last argument is the update time. With 20 here and 10 for the next one, the expected order
  // below is newest first, and having no turns is what gives "draft" and "No request sent".
  Conversation draft = byok_conversation({}, 20);
  draft.workspace_id = "ws-9";
  Conversation answered = byok_conversation({turn("user", "q"), turn("assistant", "a", MessageStatus::NeedsAttention)}, 10);
  answered.messages[1].progress = "The provider did not return a text response";
  plant(draft);
  plant(answered);
  // Parsing and dumping again puts the expected text in the library's compact form with sorted
  // keys, so the pieces above it can be laid out freely while the comparison stays exact.
  EXPECT_EQ(assistant_activity_section(),
            json::parse(R"({"conversations":[)"
                        R"({"id":")" + draft.id + R"(","route":"byok","status":"draft","summary":"No request sent",)"
                        R"("title":"Planted","updatedAt":20,"workspaceId":"ws-9"},)"
                        R"({"id":")" + answered.id + R"(","route":"byok","status":"needs_attention",)"
                        R"("summary":"The provider did not return a text response","title":"Planted","updatedAt":10,)"
                        R"("workspaceId":null}]})")
                .dump());

  // A reply left running by an earlier run shows as the listing shows it.
  Conversation left = byok_conversation({turn("user", "q"), turn("assistant", "", MessageStatus::Running)}, 30);
  // The time 30 puts this conversation first. Nothing registers it as an active request, so its
  // stored "running" has no response behind it and is shown as interrupted.
  plant(left);
  const json first = json::parse(assistant_activity_section())["conversations"][0];
  EXPECT_EQ(first["id"], left.id);
  EXPECT_EQ(first["status"], "interrupted");
  EXPECT_EQ(first["summary"], std::string(interrupted_progress));

  // A file that cannot be read: the others are shown, with the fixed text, never the load's own.
  test::put_file(store_dir() / (new_uuid_v4() + ".json"), "{broken");
  // The broken file adds an error but no entry: the three readable conversations stay in the order
  // 30, 20, 10, so index 0 is the interrupted one and index 2 the answered one.
  const json section = json::parse(assistant_activity_section());
  ASSERT_EQ(section["conversations"].size(), 3u);
  EXPECT_EQ(section["conversations"][0]["id"], left.id);
  EXPECT_EQ(section["conversations"][2]["id"], answered.id);
  EXPECT_EQ(section["error"], "Assistant history could not be read. Open Assistant for recovery details.");

  // A folder that cannot be listed: no entries, the same text.
  fs::remove_all(store_dir());
  // A plain file in the folder's place is not the same as no folder: the missing folder gave an
  // empty list without an error, while this one must report the failure.
  test::put_file(store_dir(), "not a folder");
  EXPECT_EQ(assistant_activity_section(),
            R"({"conversations":[],"error":"Assistant history could not be read. Open Assistant for recovery details."})");
}

// The final save of a response fails when a folder has taken the file's place: the page hears of
// it, and the registry is cleared so the next send is accepted.
TEST_F(Commands, AFinalSaveThatFailsIsPushed) {
  REQUIRE_VAULT();
  held_provider();
  const std::string id = create_conversation();
  // The second conversation is created now, while storage is intact, and is used at the end to
  // show that sending still works.
  const std::string other = create_conversation();
  send(id, "hello");
  ASSERT_TRUE(fake_->wait_held("reply", 10s));
  // The swap has to come after the send has stored its turn and before the gate opens, so that the
  // final save is the step that fails. The file must go first, since a folder cannot be created
  // over it.
  fs::remove(file_of(id));
  fs::create_directories(file_of(id));
  fake_->release("reply");
  wait_idle();
  const std::string changed = "assistant-changed:" + id;
  // In order: the send, the failed save, and the end of the response. The last is announced even
  // though nothing could be stored, so a page is not left waiting.
  EXPECT_EQ(events_seen(),
            (std::vector<std::string>{changed, "assistant-storage-error:Could not read conversation", changed}));
  EXPECT_TRUE(fs::is_directory(file_of(id)));
  // This would be refused as "already running" if the failed save had left its entry in the
  // registry.
  send(other, "still possible");
  wait_idle();
  EXPECT_EQ(stored(other).messages[1].status, MessageStatus::Complete);
}

TEST_F(Commands, AnAccountSwitchHidesAndRestoresItsConversations) {
  REQUIRE_VAULT();
  EXPECT_EQ(refused("assistant_create", {{"route", "ostrel"}}), "Connect your Ostrel account first.");
  ostrel_account("u-a");
  const std::string mine = create_conversation("ostrel");
  EXPECT_EQ(stored(mine).owner, "ostrel:u-a");
  const std::string local = create_conversation("byok");

  // Both sides are sorted because the IDs are random; the test asks which conversations are
  // listed, not in what order.
  auto listed = [&] {
    std::vector<std::string> ids;
    for (const auto& c : ok("assistant_list")) ids.push_back(c["id"]);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  std::vector<std::string> both{mine, local};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(listed(), both);

  // Switching accounts hides the conversation without touching it: the listing and the summary
  // drop to the text provider's one, whose visibility does not depend on the sign-in.
  ostrel_account("u-b");
  EXPECT_EQ(listed(), std::vector<std::string>{local});
  EXPECT_EQ(json::parse(assistant_activity_section())["conversations"].size(), 1u);
  // These bytes are compared after the refused send, the refused stop and two more changes of the
  // sign-in, to show that hiding a conversation never rewrites it.
  const std::string bytes = test::read_file(file_of(mine));
  EXPECT_EQ(send_refused(mine, "hi"), "Connect the account that owns this conversation.");
  EXPECT_EQ(refused("assistant_stop", {{"conversationId", mine}}), "Conversation account mismatch");
  ostrel_account(std::nullopt);
  EXPECT_EQ(listed(), std::vector<std::string>{local});
  // The listing treats an unreadable sign-in like none and still answers, while creating an Ostrel
  // conversation has to know the owner and so asks for a reconnection.
  ASSERT_TRUE(vault_write_secret(ostrel_account_name, std::string("not an account")));
  EXPECT_EQ(listed(), std::vector<std::string>{local}) << "an unreadable sign-in hides them too";
  EXPECT_EQ(refused("assistant_create", {{"route", "ostrel"}}), "Reconnect your Ostrel account.");
  EXPECT_EQ(test::read_file(file_of(mine)), bytes);

  ostrel_account("u-a");
  EXPECT_EQ(listed(), both);
  // Sent on its own account again, the turn goes to the service with that account's session.
  FakeReply whole;
  whole.headers = {{"Content-Type", "application/json"}};
  whole.body = R"({"response":"hello again"})";
  fake_->route("/api/chat/stream", whole);
  send(mine, "hi");
  wait_idle();
  // The reply is at index 1 because the send refused earlier stored no turn; this is the
  // conversation's first exchange.
  const Message reply = stored(mine).messages.at(1);
  EXPECT_EQ(reply.status, MessageStatus::Complete);
  EXPECT_EQ(reply.content, "hello again");
  ASSERT_EQ(fake_->request_count(), 1u);
  EXPECT_EQ(fake_->requests()[0].header("Authorization"), "Bearer session-token");
}

// A stop on the Ostrel route asks the service to cancel, with the session token, after the turn
// is stored "stopping"; the service's refusal is the command's answer.
TEST_F(Commands, StoppingAnOstrelRequest) {
  REQUIRE_VAULT();
  ostrel_account("u-a");
  const std::string rid = new_uuid_v4();
  // Both turns carry the same request ID, which is the value the cancel request must send to the
  // service.
  Conversation c = byok_conversation({turn("user", "make a video", MessageStatus::Complete, rid),
                                      turn("assistant", "", MessageStatus::Running, rid)});
  c.route = "ostrel";
  c.owner = "ostrel:u-a";
  plant(c);
  FakeReply refusal;
  refusal.status = 500;
  fake_->route("/api/chat/cancel", refusal);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Without this entry the stop would find nothing running and answer null without asking the
  // service. The test erases it again because no response task exists to do so.
  active_requests().insert(c.id, cancel);  // as a send would have left it
  const std::string answer = refused("assistant_stop", {{"conversationId", c.id}});
  active_requests().erase(c.id);
  EXPECT_EQ(answer, "The service could not finish this request (HTTP 500). Check its status before trying again.");
  // The flag is set although the service refused, so the local wait ends whatever the service
  // answers.
  EXPECT_TRUE(cancel->load());
  // The turn stays "stopping" because no response task runs here to store the final "stopped".
  EXPECT_EQ(stored(c.id).messages.back().status, MessageStatus::Stopping);
  ASSERT_EQ(fake_->request_count(), 1u);
  const auto request = fake_->requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/chat/cancel");
  EXPECT_EQ(request.header("Authorization"), "Bearer session-token");
  EXPECT_EQ(request.body, R"({"request_id":")" + rid + R"("})");

  // Without a turn there is no request to cancel.
  Conversation empty = c;
  // The copy keeps the route and the owner, so it passes the account check and is refused for its
  // missing turn alone.
  empty.id = new_uuid_v4();
  empty.messages.clear();
  plant(empty);
  active_requests().insert(empty.id, std::make_shared<std::atomic<bool>>(false));
  const std::string none = refused("assistant_stop", {{"conversationId", empty.id}});
  active_requests().erase(empty.id);
  EXPECT_EQ(none, "No active request");
  EXPECT_EQ(fake_->request_count(), 1u);
}

// Files and the vault are never waited on by the calling (GTK) thread; the three sync-like
// commands still answer in the order they were called.
TEST_F(Commands, AnsweredOffTheCallingThreadInCallOrder) {
  Dispatcher threaded(&pool_);
  register_assistant_commands(threaded, AssistantServices{&pool_, {}});
  std::mutex mutex;
  std::vector<std::pair<std::string, Reply>> answers;
  std::vector<std::thread::id> threads;
  std::promise<void> all;
  const std::vector<std::pair<std::string, json>> calls = {
      {"assistant_create", {{"route", "byok"}}},
      {"assistant_list", json::object()},
      {"assistant_create", {{"route", "byok"}}},
      {"assistant_list", json::object()},
      {"assistant_status", json::object()},
  };
  // The name is copied into the callback because it runs later on another thread. The containers
  // and the promise are captured by reference, so the test must wait for the answers before they
  // go out of scope.
  for (const auto& [name, args] : calls)
    ASSERT_TRUE(threaded.invoke(name, args, main_caller(), [&, name = name](Reply r) {
      // Callbacks may run on several pool threads at once, and the lock also makes the size check
      // below exact: one callback sees the fifth answer, and the promise is set once, as a promise
      // allows.
      std::lock_guard lock(mutex);
      threads.push_back(std::this_thread::get_id());
      answers.emplace_back(name, std::move(r));
      if (answers.size() == calls.size()) all.set_value();
    }));
  // After this wait no callback adds to the vectors any more, which is why they are read below
  // without the lock.
  ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
  for (const auto& t : threads) EXPECT_NE(t, std::this_thread::get_id());
  std::vector<std::size_t> list_sizes;
  for (const auto& [name, r] : answers)
    if (name == "assistant_list") {
      ASSERT_TRUE(r.ok) << r.message;
      list_sizes.push_back(json::parse(r.json_text).size());
    }
  // The calls are create, list, create, list, so the listings must hold 1 and then 2
  // conversations. A listing that overtook its creation would come out smaller.
  EXPECT_EQ(list_sizes, (std::vector<std::size_t>{1, 2})) << "each listing after the creation called before it";
}

// A host that holds the announcement made once the stored reply reads as finished, the moment a
// response is between storing its result and ending, so that a stop can be sent right then.
class HoldingHost : public test::RecorderHost {
 public:
  explicit HoldingHost(std::function<bool(const std::string& conversation_id)> finished)
      : finished_(std::move(finished)) {}

  void emit(std::string_view event, nlohmann::json payload, std::optional<std::string> target) override {
    // The ID is read first because the payload is moved into the recorder on the next line.
    // Recording comes before the hold, so a held event is already visible to the test.
    const std::string id = payload.value("conversationId", "");
    RecorderHost::emit(event, std::move(payload), std::move(target));
    if (event != "assistant-changed") return;
    std::unique_lock lock(mutex_);
    // Only the first matching announcement is held. Later ones, such as any made by a stop on the
    // test's own thread, pass straight through and cannot block it. The predicate runs under the
    // lock, so it must not call back into this host.
    if (state_ != State::Waiting || !finished_(id)) return;
    state_ = State::Holding;
    changed_.notify_all();
    // Waiting gives up the mutex, so the test can still call `wait_holding` and `release`, and
    // other events can be emitted meanwhile.
    changed_.wait(lock, [&] { return state_ == State::Released; });
  }
  bool wait_holding(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The condition is "no longer waiting", so a host that was already released also counts; false
    // means the time ran out first.
    return changed_.wait_for(lock, timeout, [&] { return state_ != State::Waiting; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    // A release before anything was held moves the state past Waiting, so nothing is held
    // afterwards.
    state_ = State::Released;
    changed_.notify_all();
  }

 private:
  enum class State { Waiting, Holding, Released };
  std::function<bool(const std::string&)> finished_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Waiting;
};

// A stop that arrives once the reply is stored as complete, while its response is still ending,
// leaves the reply complete: nothing is stored over it, no cancel goes to Ostrel, and the listing
// never calls it interrupted.
TEST_F(Commands, AStopAfterTheReplyIsStoredChangesNothing) {
  REQUIRE_VAULT();
  provider_config("https://llm.provider.example/v1");
  provider_key("sk-quick");
  provider_replies("all done");
  ostrel_account("u-1");
  FakeReply whole;
  whole.headers = {{"Content-Type", "application/json"}};
  whole.body = R"({"response":"all done"})";
  FakeReply streamed;
  streamed.headers = {{"Content-Type", "text/event-stream"}};
  // The reply arrives as two events, each closed by a blank line. The "done" event carries the
  // full text, so the stored reply can be complete before the stream's task ends.
  streamed.parts = {{0ms, "data: {\"type\":\"token\",\"content\":\"all \"}\n\n"},
                    {0ms, "data: {\"type\":\"done\",\"full_response\":\"all done\"}\n\n"}};
  FakeReply cancelled;
  cancelled.headers = {{"Content-Type", "application/json"}};
  cancelled.body = "{}";
  // The cancel route would answer normally, so a cancel sent by mistake is seen in the count of
  // requests at the end and not as some other error.
  fake_->route("/api/chat/cancel", cancelled);

  const struct {
    const char* name;
    const char* route;
    std::optional<FakeReply> chat;  // the Ostrel reply; none for the text provider
  } cases[] = {
      {"the text provider's reply", "byok", std::nullopt},
      {"a whole Ostrel reply", "ostrel", whole},
      // Saved complete at its final event, before the response task's own final save.
      {"an Ostrel stream", "ostrel", streamed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.chat) fake_->route("/api/chat/stream", *c.chat);
    const std::string id = create_conversation(c.route);
    // The fake counts requests across all three cases, so each case compares with its own starting
    // number.
    const std::size_t requests = fake_->request_count();
    // The check reads the stored file and not the event, so the hold begins exactly when the reply
    // is complete on disk. Announcements for other conversations are let through.
    HoldingHost holding([&](const std::string& changed) {
      if (changed != id) return false;
      auto parsed = parse_conversation(test::read_file(file_of(id)));
      return parsed && parsed->messages.size() == 2 && parsed->messages[1].status == MessageStatus::Complete;
    });
    CallContext caller = main_caller();
    // The response reports to this host instead of the fixture's, so the host has to outlive it;
    // `wait_idle` below comes before the end of the loop body for that reason.
    caller.app = &holding;
    Reply sent = call_as("assistant_send", {{"conversationId", id}, {"message", "go"}, {"requestId", new_uuid_v4()}},
                         caller);
    ASSERT_TRUE(sent.ok) << sent.message;
    if (!holding.wait_holding(10s)) {
      // FAIL leaves the test at once, so a response that reaches the hold at this moment must be
      // let go first.
      holding.release();
      FAIL() << "the reply was never stored complete";
    }
    const std::string before = test::read_file(file_of(id));
    Reply stop = call_as("assistant_stop", {{"conversationId", id}}, caller);
    // The file is read while the response is still held, so its own last save cannot cover up
    // something the stop had written.
    const std::string after_stop = test::read_file(file_of(id));
    holding.release();
    wait_idle();
    EXPECT_EQ(after_stop, before) << "the stop stored nothing";

    EXPECT_TRUE(stop.ok) << stop.message;
    EXPECT_EQ(stop.json_text, "null");
    const Message reply = stored(id).messages.at(1);
    EXPECT_EQ(reply.status, MessageStatus::Complete);
    EXPECT_EQ(reply.content, "all done");
    json listed;
    for (const auto& l : ok("assistant_list"))
      if (l["id"] == id) listed = l["messages"][1];
    EXPECT_EQ(listed["status"], "complete");
    EXPECT_NE(listed["progress"], std::string(interrupted_progress));
    std::size_t cancels = 0;
    for (const auto& r : fake_->requests())
      if (r.target == "/api/chat/cancel") ++cancels;
    EXPECT_EQ(cancels, 0u);
    EXPECT_EQ(fake_->request_count(), requests + 1) << "the chat request only";
  }
}

// A provider that sends its head and then nothing, or nothing at all, no longer holds a stopped
// response: the stop ends the call within a second, and the turn is stored "stopped" then.
TEST_F(Commands, AStopEndsAResponseWhoseProviderWentQuiet) {
  REQUIRE_VAULT();
  provider_config("https://llm.provider.example/v1");
  provider_key("sk-quiet");
  ostrel_account("u-1");
  FakeReply cancelled;
  cancelled.headers = {{"Content-Type", "application/json"}};
  cancelled.body = "{}";
  fake_->route("/api/chat/cancel", cancelled);

  const struct {
    const char* name;
    const char* route;
    const char* path;
    bool head_first;
  } cases[] = {
      {"the text provider after its head", "byok", "/v1/chat/completions", true},
      {"the text provider before any head", "byok", "/v1/chat/completions", false},
      {"an Ostrel stream after its head", "ostrel", "/api/chat/stream", true},
      {"Ostrel before any head", "ostrel", "/api/chat/stream", false},
  };
  std::vector<std::string> gates;
  // The gates have names of their own that TearDown does not release, so this object opens them on
  // any way out, a failed ASSERT included. It is declared after `gates` and is therefore destroyed
  // before it.
  struct ReleaseAll {
    test::FakeHttps& fake;
    std::vector<std::string>& gates;
    ~ReleaseAll() {
      for (const auto& g : gates) fake.release(g);
    }
  } release_all{*fake_, gates};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The number is taken before the name is added, giving "quiet-0" to "quiet-3". A gate per case
    // keeps an earlier case from affecting a later one.
    const std::string gate = "quiet-" + std::to_string(gates.size());
    gates.push_back(gate);
    FakeReply quiet;
    if (c.head_first) {
      quiet.headers = {{"Content-Type", c.route == std::string("byok") ? "application/json" : "text/event-stream"}};
      // The headers and the first part go out at once and the second part waits at the gate, so
      // the client has begun reading when the provider falls silent. The other branch holds back
      // the whole reply, headers included.
      quiet.parts = {{0ms, c.route == std::string("byok") ? "{" : ": connected\n\n"}, {0ms, "}", gate}};
    } else {
      quiet.gate = gate;
    }
    fake_->route(c.path, quiet);
    const std::string id = create_conversation(c.route);
    send(id, "go");
    ASSERT_TRUE(fake_->wait_held(gate, 10s));
    // The fake holding the reply does not show that the client has read the part already sent; the
    // pause gives it time to settle into waiting.
    std::this_thread::sleep_for(300ms);

    const auto stopped_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(ok("assistant_stop", {{"conversationId", id}}).is_null());
    // Five seconds is the limit for ending at all, and the two seconds checked below is the actual
    // demand, so a slow stop and one that never ends are reported differently.
    ASSERT_TRUE(wait_for_response_tasks(5s)) << "the response still waits on the quiet provider";
    const auto took = std::chrono::steady_clock::now() - stopped_at;
    std::cout << c.name << ": ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after the stop\n";
    EXPECT_LT(took, 2s) << "the stop's own cancel request included";
    const Message last = stored(id).messages.at(1);
    EXPECT_EQ(last.status, MessageStatus::Stopped);
    EXPECT_EQ(last.progress, "Stopped waiting. Remote work may continue; check results before submitting again.");
  }
}

}  // namespace
}  // namespace qd::assistant::testing
