// The Ostrel route against a fake service under its real host name: sign-in, whole and streamed
// replies, the final-status rules, result addresses, progress throttling, stop and the result
// viewer window.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "assistant/http_reply.hpp"
#include "assistant/ostrel_route.hpp"
#include "build_config.hpp"
#include "core/https_url.hpp"
#include "core/key_store.hpp"
#include "core/uuid.hpp"
#include "fixture.hpp"
#include "support/files.hpp"
#include "support/fresh_process.hpp"
#include "workspace/workspace_store.hpp"

namespace qd::assistant::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeReply;

// An origin that cannot be parsed, or has no host, gives an empty string and no error, which is
// why the address test asserts on the result before it builds addresses from it.
std::string host_of(const char* origin) {
  auto url = parse_url(origin);
  return url && url->host ? *url->host : std::string();
}

FakeReply json_reply(std::string body, int status = 200) {
  FakeReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Each chunk is one separately sent part, with the delay before it. Chunks need not end at a line,
// which lets a test split a line in two; the status stays at the default of FakeReply.
FakeReply event_stream(std::vector<std::string> chunks, std::chrono::milliseconds delay = 0ms) {
  FakeReply r;
  r.headers = {{"Content-Type", "text/event-stream; charset=utf-8"}};
  for (auto& c : chunks) r.parts.push_back({delay, std::move(c)});
  return r;
}

// One event as the service would send it: the data field on one line, then the blank line that
// ends an event. dump() escapes line feeds in the text, so the event cannot break into two lines.
std::string data(const json& event) { return "data: " + event.dump() + "\n\n"; }

class OstrelRoute : public AssistantTest {
 protected:
  // A conversation on the "ostrel" route of the signed-in account "u-1".
  std::string ostrel_conversation() {
    ostrel_account("u-1");
    return create_conversation("ostrel");
  }
  // Sends on a fresh conversation with this reply to the chat request; the stored assistant turn.
  Message outcome_of(FakeReply reply) {
    // A new conversation for every call, so turn 0 is the user's message and turn 1 the answer;
    // at(1) throws if no answer was stored. The route is set before the send, since the request
    // may go out at once.
    const std::string id = ostrel_conversation();
    fake_->route("/api/chat/stream", std::move(reply));
    send_and_wait(id, "make it");
    return stored(id).messages.at(1);
  }
  // The fake's log runs through the whole test, so a test that sends several times gets the
  // requests of all its rounds, in order of arrival and as copies.
  std::vector<test::LoggedRequest> requests_to(const std::string& path) const {
    std::vector<test::LoggedRequest> out;
    for (auto& r : fake_->requests())
      if (r.target == path) out.push_back(r);
    return out;
  }
};

// ---- the whole and streamed reply, through a send ----

TEST_F(OstrelRoute, RequestCarriesTheDocumentedBodyAndSession) {
  REQUIRE_VAULT();
  auto* store = state_.workspaces.get();
  {
    // The block ends the lock before the commands run, because the workspace's name has to be read
    // from the same store for the request.
    std::lock_guard lock(store->mutex);
    WorkspaceDefinition w;
    w.id = "w-1";
    w.name = "Launch plan";
    store->items.push_back(w);
  }
  ostrel_account("u-1");
  const json made = ok("assistant_create", {{"route", "ostrel"}, {"workspaceId", "w-1"}});
  fake_->route("/api/chat/stream", json_reply(R"({"type":"done","full_response":"ok"})"));
  const std::string rid = new_uuid_v4();
  // The blanks around the message must arrive in the body untrimmed, and the request id is the
  // caller's own, passed on unchanged.
  ok("assistant_send", {{"conversationId", made["id"]}, {"message", " draft a post "}, {"requestId", rid}});
  wait_idle();
  auto sent = requests_to("/api/chat/stream");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer session-token");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // The whole body is compared as text, so the order of the keys counts as well as their values,
  // and a new field has to be added here. The project's name comes from the workspace, as the
  // command gave only the id w-1.
  EXPECT_EQ(sent[0].body, R"({"message":" draft a post ","chat_id":")" + made["id"].get<std::string>() +
                              R"(","request_id":")" + rid +
                              R"(","mode":"chat","model":"auto","engine_choice":"local",)"
                              R"("client_context":{"source":"quelmaris-drelvaunt","project_name":"Launch plan"}})");
  EXPECT_EQ(stored(made["id"]).messages.at(1).status, MessageStatus::Complete);
}

TEST_F(OstrelRoute, RefusedRepliesAndBrokenConnections) {
  REQUIRE_VAULT();
  // Two ways to break off: a whole reply cut after 10 bytes is unreadable, while a stream closed
  // after an intact token counts as broken. A stream that ends in good order without a final event
  // gets a different text, tested further down.
  FakeReply dropped = json_reply(R"({"type":"done","full_response":"never seen whole"})");
  dropped.close_after = 10;
  FakeReply stream_dropped = event_stream({data({{"type", "token"}, {"content", "par"}})});
  stream_dropped.close_after_parts = true;
  struct Case {
    std::string name;
    FakeReply reply;
    std::string progress;
  };
  const std::vector<Case> cases = {
      {"401", json_reply("{}", 401), std::string(auth_failed_message)},
      {"402", json_reply("{}", 402), std::string(access_needed_message)},
      {"403", json_reply("{}", 403), std::string(access_needed_message)},
      {"429", json_reply("{}", 429), std::string(busy_message)},
      {"404", json_reply("{}", 404),
       "The service could not finish this request (HTTP 404). Check its status before trying again."},
      {"500", json_reply("{}", 500),
       "The service could not finish this request (HTTP 500). Check its status before trying again."},
      {"a whole reply broken off", dropped, std::string(unreadable_reply_message)},
      {"a stream broken off", stream_dropped, std::string(stream_broken_message)},
      {"a whole reply that is not final", json_reply(R"({"type":"token","content":"hi"})"),
       std::string(not_confirmed_message)},
      {"a whole reply that is not JSON", json_reply("<html>"), std::string(invalid_reply_message)},
      {"a redirect read as the reply",
       [] {
         // The body "moved" is not JSON, so reading it in place of the target gives the
         // invalid-reply text. Location names the same fake host, so a followed redirect would
         // show up in the log under /moved.
         FakeReply r = json_reply("moved", 302);
         r.headers.push_back({"Location", "https://" + ostrel_host() + "/moved"});
         return r;
       }(),
       std::string(invalid_reply_message)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Message m = outcome_of(c.reply);
    EXPECT_EQ(m.status, MessageStatus::NeedsAttention);
    EXPECT_EQ(m.progress, c.progress);
  }
  EXPECT_TRUE(requests_to("/moved").empty()) << "a redirect is never followed";
  // Nothing listens where the service should be: the request never left, and the turn says so.
  AssistantServices nowhere;
  nowhere.pool = &pool_;
  nowhere.net.connect_timeout = 5s;
  // Nothing is expected to listen on loopback port 1. The message still names the real host and
  // not the address it was diverted to.
  nowhere.net.connect_to.push_back(ostrel_host() + ":443:127.0.0.1:1");
  Dispatcher unreachable(nullptr);
  register_assistant_commands(unreachable, nowhere);
  const std::string id = ostrel_conversation();
  // invoke hands its answer to a callback, which may run on another thread; the promise waits for
  // it. The answer is ok although the service is out of reach, because the failure belongs to the
  // turn and is read there after wait_idle.
  std::promise<Reply> answered;
  ASSERT_TRUE(unreachable.invoke("assistant_send",
                                 {{"conversationId", id}, {"message", "hi"}, {"requestId", new_uuid_v4()}},
                                 main_caller(), [&](Reply r) { answered.set_value(std::move(r)); }));
  EXPECT_TRUE(answered.get_future().get().ok);
  wait_idle();
  EXPECT_EQ(stored(id).messages.at(1).progress, "Could not reach " + ostrel_host() + ". Nothing was sent.");
}

TEST_F(OstrelRoute, StreamsToTheirFinalStatus) {
  REQUIRE_VAULT();
  const std::string long_line = data({{"type", "token"}, {"content", std::string(9000, 'x')}});
  const std::string done = data({{"type", "done"}});
  struct Case {
    std::string name;
    FakeReply reply;
    MessageStatus status;
    std::string progress;
    std::string content;
    std::vector<Asset> assets = {};
  };
  const std::string image = "https://" + ostrel_host() + "/r/1.png";
  // One byte short of the limit of 200,000: a further z fills it exactly and the stream goes on,
  // while zz makes 200,001, which ends it and leaves the text cut back to the limit.
  const std::string near_limit(199'999, 'y');
  // The byte 0xff never occurs in UTF-8. The line is written by hand because dump() throws on such
  // text.
  std::string invalid = "data: {\"type\":\"token\",\"content\":\"a\xff\"}\n";
  // Comment lines up to the cap: the final event either fits after them or lies past it.
  const std::string padding = ": keep-alive padding " + std::string(1000, '.') + "\n";
  // A padding line has 1022 bytes and the final event 23. With a cap of 4,194,304, within grows to
  // 4103 lines, 4,193,266 bytes, and the event still fits. past gets two lines more, 4,195,310
  // bytes, so the cap is reached before the event.
  std::string within;
  while (within.size() + padding.size() + done.size() <= max_stream_bytes) within += padding;
  std::string past = within;
  while (past.size() < max_stream_bytes) past += padding;
  // Ending without a final event gives the no-receipt text, whether the data ran out or the cap
  // was reached; a line that is not UTF-8 breaks the stream instead. After an error event the done
  // behind it no longer counts. A whole reply with a response key is final even if the value is
  // null and no type is given.
  const std::vector<Case> cases = {
      {"only status events", event_stream({data({{"type", "status"}, {"content", "thinking"}})}),
       MessageStatus::NeedsAttention, std::string(no_receipt_message), ""},
      {"event names, ids, comments and a closing marker are ignored",
       event_stream({"event: message\nid: 7\n: note\n\n", data({{"type", "token"}, {"content", "he"}}),
                     "data: [DONE]\n", "data:not json\n", data({{"type", "token"}, {"content", "llo"}}), done}),
       MessageStatus::Complete, std::string(received_progress), "hello"},
      {"a line split across chunks",
       event_stream({"data: {\"type\":\"tok", "en\",\"content\":\"split\"}\n", "\ndata: {\"type\":\"done\"}\n"}, 20ms),
       MessageStatus::Complete, std::string(received_progress), "split"},
      {"a line over 8 KiB", event_stream({long_line, done}), MessageStatus::Complete,
       std::string(received_progress), std::string(9000, 'x')},
      {"a line that is not UTF-8", event_stream({invalid, done}), MessageStatus::NeedsAttention,
       std::string(stream_broken_message), ""},
      {"a last line without a line feed", event_stream({"data: {\"type\":\"done\",\"full_response\":\"end\"}"}),
       MessageStatus::Complete, std::string(received_progress), "end"},
      {"the final event past the 4 MiB cap is never read", event_stream({past, done}),
       MessageStatus::NeedsAttention, std::string(no_receipt_message), ""},
      {"the final event within the cap", event_stream({within, done}),
       MessageStatus::Complete, std::string(received_progress), ""},
      {"an error event", event_stream({data({{"type", "error"}, {"content", "boom"}}), done}),
       MessageStatus::NeedsAttention, std::string(ostrel_error_message), ""},
      {"a whole reply of a null response", json_reply(R"({"response":null})"), MessageStatus::Complete,
       std::string(received_progress), ""},
      {"an image reported as not made is kept",
       event_stream({data({{"type", "done"}, {"image_generated", false}, {"image_url", "/r/1.png"}})}),
       MessageStatus::NeedsAttention, std::string(received_progress), "", {{"image", image}}},
      {"exactly 200,000 bytes",
       event_stream({data({{"type", "token"}, {"content", near_limit}}), data({{"type", "token"}, {"content", "z"}}),
                     done}),
       MessageStatus::Complete, std::string(received_progress), near_limit + "z"},
      {"200,001 bytes",
       event_stream({data({{"type", "token"}, {"content", near_limit}}), data({{"type", "token"}, {"content", "zz"}}),
                     done}),
       MessageStatus::NeedsAttention, std::string(length_limit_message), near_limit + "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Message m = outcome_of(c.reply);
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.progress, c.progress);
    EXPECT_EQ(m.content, c.content);
    EXPECT_EQ(m.assets, c.assets);
  }
}

// ---- one event at a time ----

TEST(OstrelEvent, FinalStatusChecksInTheirOrder) {
  const std::string image = "https://" + host_of(build::ostrel_origin) + "/r/1.png";
  struct Case {
    std::string name;
    json event;
    MessageStatus status;
  };
  // The order of the checks shows where two apply: access_denied together with cancelled needs
  // attention and is not merely stopped. An error counts unless it is null or false, so even an
  // empty text is one. Flags count only as booleans: access_denied as "yes" and image_generated as
  // 0 are ignored. One row is also used by its position below, so new ones belong at the end.
  const std::vector<Case> cases = {
      {"done", {{"type", "done"}}, MessageStatus::Complete},
      {"response null", {{"response", nullptr}}, MessageStatus::Complete},
      {"access denied", {{"type", "done"}, {"access_denied", true}, {"cancelled", true}}, MessageStatus::NeedsAttention},
      {"usage limit", {{"response", "x"}, {"usage_limit_reached", true}}, MessageStatus::NeedsAttention},
      {"service unavailable", {{"type", "done"}, {"service_unavailable", true}}, MessageStatus::NeedsAttention},
      {"an error object", {{"type", "done"}, {"error", {{"code", 1}}}}, MessageStatus::NeedsAttention},
      {"error null", {{"type", "done"}, {"error", nullptr}}, MessageStatus::Complete},
      {"error false", {{"type", "done"}, {"error", false}}, MessageStatus::Complete},
      {"error text", {{"type", "done"}, {"error", ""}}, MessageStatus::NeedsAttention},
      {"no image", {{"type", "done"}, {"image_generated", false}, {"image_url", image}}, MessageStatus::NeedsAttention},
      {"no video", {{"type", "done"}, {"video_generated", false}}, MessageStatus::NeedsAttention},
      {"no music", {{"type", "done"}, {"music_generated", false}}, MessageStatus::NeedsAttention},
      {"generated", {{"type", "done"}, {"image_generated", true}}, MessageStatus::Complete},
      {"unavailable task", {{"type", "done"}, {"task_type", "video_unavailable"}}, MessageStatus::NeedsAttention},
      {"quality unmet", {{"type", "done"}, {"task_type", "image_quality_unmet"}}, MessageStatus::NeedsAttention},
      {"a plain task", {{"type", "done"}, {"task_type", "image"}}, MessageStatus::Complete},
      {"cancelled", {{"type", "done"}, {"cancelled", true}}, MessageStatus::Stopped},
      {"not cancelled", {{"type", "done"}, {"cancelled", false}}, MessageStatus::Complete},
      {"flags that are not booleans", {{"type", "done"}, {"access_denied", "yes"}, {"image_generated", 0}},
       MessageStatus::Complete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message turn;
    turn.status = MessageStatus::Running;
    // The result has three outcomes: true after a final event, false when more is expected, or an
    // error text. All rows here are final, and they get the same progress text whether the status
    // is good or bad.
    auto final = apply_ostrel_event(turn, c.event);
    ASSERT_TRUE(final) << final.error();
    EXPECT_TRUE(*final);
    EXPECT_EQ(turn.status, c.status);
    EXPECT_EQ(turn.progress, received_progress);
  }
  // The image is kept though it was reported as not made.
  Message turn;
  // Row 9, counted from 0, is "no image", the one that reports image_generated as false and still
  // carries an address.
  ASSERT_TRUE(apply_ostrel_event(turn, cases[9].event));
  EXPECT_EQ(turn.assets, (std::vector<Asset>{{"image", image}}));
}

TEST(OstrelEvent, TextProgressAndTheLengthLimit) {
  Message turn;
  turn.content = "kept";
  // A final event with a null response keeps what was gathered.
  EXPECT_EQ(apply_ostrel_event(turn, json{{"response", nullptr}}), Result<bool>(true));
  EXPECT_EQ(turn.content, "kept");
  // Final text replaces what was gathered and is not added to it, and full_response wins over
  // response: "kept" becomes "r", then "f".
  EXPECT_EQ(apply_ostrel_event(turn, json{{"type", "done"}, {"response", "r"}}), Result<bool>(true));
  EXPECT_EQ(turn.content, "r");
  EXPECT_EQ(apply_ostrel_event(turn, json{{"type", "done"}, {"response", "r"}, {"full_response", "f"}}),
            Result<bool>(true));
  EXPECT_EQ(turn.content, "f");

  Message t;
  EXPECT_EQ(apply_ostrel_event(t, json{{"type", "status"}, {"content", std::string(600, 'e') + "…"}}),
            Result<bool>(false));
  EXPECT_EQ(t.progress, std::string(500, 'e'));
  std::string accented;
  // Each é takes two bytes, so 500 characters are 1000 bytes; a cut at 500 bytes would keep only
  // 250 of them.
  for (int i = 0; i < 600; ++i) accented += "é";
  ASSERT_TRUE(apply_ostrel_event(t, json{{"type", "status"}, {"content", accented}}));
  EXPECT_EQ(t.progress.size(), 1000u) << "500 characters, not bytes";
  ASSERT_TRUE(apply_ostrel_event(t, json{{"type", "status"}, {"content", 5}}));
  EXPECT_EQ(t.progress, working_progress);
  ASSERT_TRUE(apply_ostrel_event(t, json{{"type", "token"}, {"content", 5}}));
  EXPECT_EQ(t.content, "");
  EXPECT_EQ(apply_ostrel_event(t, json::array()), Result<bool>(false));
  // The response key would make this a final event, but the error type takes precedence.
  EXPECT_EQ(apply_ostrel_event(t, json{{"type", "error"}, {"response", "x"}}),
            Result<bool>(fail(std::string(ostrel_error_message))));
  EXPECT_EQ(t.content, "") << "an error event applies nothing else";

  // A type and a response together: the token first, then the final handling.
  Message both;
  // The number 1 is no text to store, so the "a" from the token stays, but the mere presence of
  // response makes the event final.
  EXPECT_EQ(apply_ostrel_event(both, json{{"type", "token"}, {"content", "a"}, {"response", 1}}), Result<bool>(true));
  EXPECT_EQ(both.content, "a");
  EXPECT_EQ(both.status, MessageStatus::Complete);

  // The text starts one byte below size, so the token "b" brings it to exactly size. At 200,000
  // reading goes on; at 200,001 the event fails and the last byte is dropped.
  for (std::size_t size : {std::size_t{200'000}, std::size_t{200'001}}) {
    SCOPED_TRACE(size);
    Message m;
    m.content = std::string(size - 1, 'a');
    auto r = apply_ostrel_event(m, json{{"type", "token"}, {"content", "b"}});
    if (size == 200'000) {
      EXPECT_EQ(r, Result<bool>(false));
      EXPECT_EQ(m.content.size(), 200'000u);
    } else {
      EXPECT_EQ(r, Result<bool>(fail(std::string(length_limit_message))));
      EXPECT_EQ(m.content.size(), 200'000u) << "cut, so that the final save still fits";
    }
  }
  // A final reply far past the limit is cut on a character boundary.
  Message big;
  // Every ü has two bytes, and the x in front shifts them to odd offsets, so the limit of 200,000
  // falls inside one. The cut goes back to its start and leaves 199,999 bytes: the x and 99,999
  // letters.
  std::string text;
  while (text.size() < 300'000) text += "ü";
  text = "x" + text;
  EXPECT_FALSE(apply_ostrel_event(big, json{{"type", "done"}, {"full_response", text}}));
  EXPECT_EQ(big.content.size(), 199'999u);
}

TEST(OstrelAssets, OnlyTheThreeHostsOverHttps) {
  const std::string ostrel = host_of(build::ostrel_origin);
  const std::string music = host_of(build::music_origin);
  const std::string account = host_of(build::account_origin);
  ASSERT_FALSE(ostrel.empty());
  ASSERT_FALSE(music.empty());
  struct Case {
    std::string address;
    std::optional<std::string> accepted;
  };
  // Accepted addresses come back in normal form: HTTPS becomes https, the default port 443 goes,
  // a/.. cancels out and the blank becomes %20. A relative one is resolved against the first of
  // the three hosts. The host must match exactly, so neither a subdomain nor a longer name that
  // starts with it passes, and a user name, a password or another port is refused even on an
  // accepted host.
  const std::vector<Case> cases = {
      {"https://" + ostrel + "/r/1.png", "https://" + ostrel + "/r/1.png"},
      {"https://" + music + "/t/2.mp3", "https://" + music + "/t/2.mp3"},
      {"https://" + account + "/d/3.pdf", "https://" + account + "/d/3.pdf"},
      {"https://" + ostrel + ":443/r/1.png", "https://" + ostrel + "/r/1.png"},
      {"HTTPS://" + ostrel + "/a/../b c.png", "https://" + ostrel + "/b%20c.png"},
      {"/x.png", "https://" + ostrel + "/x.png"},
      {"x.png?size=2", "https://" + ostrel + "/x.png?size=2"},
      {"http://" + ostrel + "/r/1.png", std::nullopt},
      {"https://user@" + ostrel + "/r/1.png", std::nullopt},
      {"https://:pw@" + ostrel + "/r/1.png", std::nullopt},
      {"https://" + ostrel + ":8443/r/1.png", std::nullopt},
      {"https://evil.example/r/1.png", std::nullopt},
      {"https://" + ostrel + ".evil.example/r/1.png", std::nullopt},
      {"https://x." + ostrel + "/r/1.png", std::nullopt},
      {"//evil.example/x.png", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(checked_asset_url(c.address), c.accepted) << c.address;

  Message turn;
  turn.assets.push_back({"image", "https://" + ostrel + "/old.png"});
  // Addresses that are refused are left out without failing the event. The others are added behind
  // the asset already there, and download_url becomes a document.
  ASSERT_TRUE(apply_ostrel_event(turn, json{{"type", "done"},
                                            {"image_url", "http://" + ostrel + "/a.png"},
                                            {"video_url", "/v.mp4"},
                                            {"audio_url", "https://evil.example/a.mp3"},
                                            {"download_url", "https://" + account + "/d.pdf"}}));
  EXPECT_EQ(turn.assets, (std::vector<Asset>{{"image", "https://" + ostrel + "/old.png"},
                                             {"video", "https://" + ostrel + "/v.mp4"},
                                             {"document", "https://" + account + "/d.pdf"}}));
}

// ---- the stream reader on its own clock ----

TEST(OstrelStream, ProgressIsSavedAtMostEvery700ms) {
  using Clock = std::chrono::steady_clock;
  // The clock stands still until the test moves it, so the times below are exact and nothing
  // sleeps. The reader gets it as a function that reads now by reference.
  Clock::time_point now{};
  Message turn;
  turn.status = MessageStatus::Running;
  std::vector<std::pair<long, std::string>> saves;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  OstrelStreamReader reader(
      turn, cancel,
      [&](const Message& m) -> Result<void> {
        saves.emplace_back((now - Clock::time_point{}) / 1ms, m.content);
        return {};
      },
      [&] { return now; });
  std::string expected;
  // Sixty tokens, one every 50 ms. After exactly 700 ms a save is not yet due, so the first one
  // comes at 750 with 15 letters, and the next at 1500, not 1450.
  for (int ms = 50; ms <= 3000; ms += 50) {
    now = Clock::time_point{} + std::chrono::milliseconds(ms);
    EXPECT_EQ(reader.line(data({{"type", "token"}, {"content", "t"}})), net::Flow::Continue);
  }
  // The final event is saved at once, though no time has passed since the save at 3000, which is
  // why that time appears twice.
  EXPECT_EQ(reader.line(data({{"type", "done"}})), net::Flow::Stop);
  ASSERT_EQ(saves.size(), 5u);
  std::vector<long> at;
  for (auto& s : saves) at.push_back(s.first);
  EXPECT_EQ(at, (std::vector<long>{750, 1500, 2250, 3000, 3000}));
  EXPECT_EQ(saves[0].second, std::string(15, 't'));
  EXPECT_EQ(reader.outcome(), Result<void>{});
}

TEST(OstrelStream, CancelAndFailedSaves) {
  Message turn;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  int saves = 0;
  // No clock is given here, so the reader uses its own. The single token arrives too soon after
  // the start for a save, hence the count of 0 below.
  OstrelStreamReader reader(turn, cancel, [&](const Message&) -> Result<void> {
    ++saves;
    return {};
  });
  EXPECT_EQ(reader.line(data({{"type", "token"}, {"content", "a"}})), net::Flow::Continue);
  // The flag is looked at before a line is applied: the done event with the text "b" changes
  // nothing. The outcome is still no error, because a stop that was asked for is a proper end.
  cancel->store(true);
  // The line that arrives after the stop is not applied.
  EXPECT_EQ(reader.line(data({{"type", "done"}, {"full_response", "b"}})), net::Flow::Stop);
  EXPECT_EQ(turn.content, "a");
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(reader.outcome(), Result<void>{});

  // A stop seen only at the end of data also ends well; without one, there was no receipt.
  Message other;
  auto late = std::make_shared<std::atomic<bool>>(false);
  OstrelStreamReader unfinished(other, late, [](const Message&) -> Result<void> { return {}; });
  // outcome() reads the flag when it is called, so the same reader, without a line in between,
  // first reports a missing receipt and then success.
  EXPECT_EQ(unfinished.outcome(), Result<void>(fail(std::string(no_receipt_message))));
  late->store(true);
  EXPECT_EQ(unfinished.outcome(), Result<void>{});

  Message third;
  // A failed save ends the stream, and its text becomes the outcome even though the final event
  // itself was good.
  OstrelStreamReader failing(third, std::make_shared<std::atomic<bool>>(false),
                             [](const Message&) -> Result<void> { return fail("Conversation not found"); });
  EXPECT_EQ(failing.line(data({{"type", "done"}})), net::Flow::Stop);
  EXPECT_EQ(failing.outcome(), Result<void>(fail("Conversation not found")));
}

// Stream lines are the service's text and go through the strict reader: nested past its depth
// limit, or with a key given twice, a line is not JSON to the reader and is skipped like a closing
// marker, final or not.
TEST(OstrelStream, LinesTheStrictReaderRefusesAreSkipped) {
  // The brackets lie inside the outer object, so the line reaches depth + 1 levels. The rest of
  // the line is a good final event, so only the nesting can keep it from being applied.
  auto nested = [](int depth) {
    return "data: {\"type\":\"done\",\"full_response\":\"deep\",\"x\":" + std::string(depth, '[') +
           std::string(depth, ']') + "}\n";
  };
  const struct {
    const char* name;
    std::string line;
    bool applied;
  } cases[] = {
      {"nested 400 deep", nested(400), true},
      {"nested 600 deep", nested(600), false},
      {"a key given twice", "data: {\"type\":\"done\",\"full_response\":\"a\",\"full_response\":\"b\"}\n", false},
      {"a key given twice further in", "data: {\"type\":\"done\",\"x\":{\"k\":1,\"k\":2}}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message turn;
    turn.status = MessageStatus::Running;
    int saves = 0;
    OstrelStreamReader reader(turn, std::make_shared<std::atomic<bool>>(false), [&](const Message&) -> Result<void> {
      ++saves;
      return {};
    });
    // A skipped line leaves no trace: reading goes on, the turn stays Running, nothing is saved,
    // and at the end the receipt is missing. An applied one stops the reader after exactly one
    // save.
    EXPECT_EQ(reader.line(c.line), c.applied ? net::Flow::Stop : net::Flow::Continue);
    EXPECT_EQ(turn.status, c.applied ? MessageStatus::Complete : MessageStatus::Running);
    EXPECT_EQ(saves, c.applied ? 1 : 0);
    EXPECT_EQ(reader.outcome(), c.applied ? Result<void>{} : Result<void>(fail(std::string(no_receipt_message))));
  }
}

// A line of four million brackets is refused at the depth limit, not built into a tree first
// (which took about 160 MB). Peak memory is measured in a process of its own.
TEST(OstrelStream, ALineOfFourMillionBracketsCostsLittleMemory) {
  // ru_maxrss is the highest value the process has ever reached and never falls, so after other
  // tests had used more, the growth here would read as zero.
  test::in_fresh_process([] {
    // 2,097,152 brackets of each kind make 4 MiB, and the line is complete before the first
    // measurement, so its own memory is not counted as growth.
    const std::size_t half = 2 * 1024 * 1024;
    std::string line = "data: " + std::string(half, '[') + std::string(half, ']') + "\n";
    Message turn;
    turn.status = MessageStatus::Running;
    OstrelStreamReader reader(turn, std::make_shared<std::atomic<bool>>(false),
                              [](const Message&) -> Result<void> { return {}; });
    auto peak_kib = [] {
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      return usage.ru_maxrss;
    };
    const long before = peak_kib();
    EXPECT_EQ(reader.line(line), net::Flow::Continue);
    const long grown_kib = peak_kib() - before;
    std::cout << "peak memory grew by " << grown_kib << " KiB\n";
    // The limit is 24 MiB, as Linux gives ru_maxrss in KiB. That is room for a few working copies
    // of the 4 MiB line, but far too little for a tree with a node for each nested array.
    EXPECT_LT(grown_kib, 24 * 1024);
    EXPECT_EQ(turn.status, MessageStatus::Running);
  });
}

// ---- stop during a stream ----

TEST_F(OstrelRoute, StopDuringAStream) {
  REQUIRE_VAULT();
  // The service's answer to the cancel must not matter for the local stop: with 200 and with 500
  // the turn ends as Stopped, and only the command's own answer differs.
  for (int cancel_status : {200, 500}) {
    SCOPED_TRACE(cancel_status);
    const std::string id = ostrel_conversation();
    // The "a" comes at once, then nothing for 1500 ms, then "b" and a final event with "ab". The
    // stop after 400 ms falls into that gap; had anything behind it been applied, the text would
    // be "ab".
    FakeReply slow = event_stream({data({{"type", "token"}, {"content", "a"}})});
    slow.parts.push_back({1500ms, data({{"type", "token"}, {"content", "b"}})});
    slow.parts.push_back({0ms, data({{"type", "done"}, {"full_response", "ab"}})});
    fake_->route("/api/chat/stream", slow);
    fake_->route("/api/chat/cancel", json_reply("ignored", cancel_status));
    const std::string rid = new_uuid_v4();
    ok("assistant_send", {{"conversationId", id}, {"message", "go"}, {"requestId", rid}});
    std::this_thread::sleep_for(400ms);
    Reply stop = call("assistant_stop", {{"conversationId", id}});
    if (cancel_status == 200) {
      EXPECT_TRUE(stop.ok) << stop.message;
      EXPECT_EQ(stop.json_text, "null");
    } else {
      EXPECT_EQ(stop.message,
                "The service could not finish this request (HTTP 500). Check its status before trying again.");
    }
    // What the stop stored, as its own announcement found it: the transfer ends right after the
    // stop, so the file may already say "stopped" by now.
    const auto turns = host_.last_turns(id);
    // Announcements before the stop show the turn as Running, so the first one that does not is
    // the stop's. It must say Stopping, because Stopped is stored only once the transfer has
    // ended.
    auto changed = std::find_if(turns.begin(), turns.end(),
                                [](const auto& t) { return t && t->status != MessageStatus::Running; });
    ASSERT_NE(changed, turns.end());
    EXPECT_EQ((*changed)->status, MessageStatus::Stopping);
    auto cancels = requests_to("/api/chat/cancel");
    // The log also holds the cancel of the first round, so the last entry is this round's. Its
    // request_id must be the one given with the send.
    ASSERT_FALSE(cancels.empty());
    EXPECT_EQ(cancels.back().header("Authorization"), "Bearer session-token");
    EXPECT_EQ(cancels.back().body, R"({"request_id":")" + rid + R"("})");
    wait_idle();
    const Message stopped = stored(id).messages.at(1);
    EXPECT_EQ(stopped.status, MessageStatus::Stopped);
    EXPECT_EQ(stopped.content, "a") << "nothing that came after the stop was applied";
  }
}

// A progress save that comes after a stop was stored keeps the stop.
TEST_F(OstrelRoute, ProgressAfterAStopKeepsStopping) {
  Conversation c = byok_conversation({turn("user", "q"), turn("assistant", "", MessageStatus::Stopping)});
  c.messages[1].progress = "Stop requested. Waiting for the current connection to finish; remote work may continue.";
  plant(c);
  Message progress = c.messages[1];
  progress.status = MessageStatus::Running;
  progress.progress = "Working…";
  progress.content = "partial";
  // From a save that still says Running only the text is taken over: status and progress keep what
  // the stop wrote. A save that says Stopped, as below, does replace the status.
  ASSERT_TRUE(update_stored_message(host_, c.id, progress));
  Message kept = stored(c.id).messages[1];
  EXPECT_EQ(kept.status, MessageStatus::Stopping);
  EXPECT_EQ(kept.progress, c.messages[1].progress);
  EXPECT_EQ(kept.content, "partial");
  // The final save still replaces it.
  progress.status = MessageStatus::Stopped;
  progress.progress = "done";
  ASSERT_TRUE(update_stored_message(host_, c.id, progress));
  EXPECT_EQ(stored(c.id).messages[1].status, MessageStatus::Stopped);
}

// ---- sign-in and disconnect ----

class OstrelSignIn : public OstrelRoute {
 protected:
  std::string sign_in(const std::string& email = "ada@example.test", const std::string& password = "pw") {
    Reply r = call("assistant_login", {{"email", email}, {"password", password}});
    return r.ok ? "<ok:" + r.json_text + ">" : r.message;
  }
  std::optional<Account> stored_account() {
    auto a = load_ostrel_account();
    EXPECT_TRUE(a) << a.error();
    return a ? *a : std::nullopt;
  }
};

TEST_F(OstrelSignIn, RepliesToTheirOutcome) {
  REQUIRE_VAULT();
  struct Case {
    std::string name;
    FakeReply reply;
    std::string answer;
    std::optional<std::string> token;  // stored on success
  };
  const json identity = json::object({{"user_id", "u-9"}, {"email", "ada@ostrel.example"}});
  // A discarded value means that the token key is left out altogether; a null would instead be
  // written into the body as a null token.
  auto with_token = [&](const json& token, std::optional<json> user = std::nullopt) {
    if (!user) user = identity;
    json body = json::object();
    body["user"] = *user;
    if (!token.is_discarded()) body["token"] = token;
    return json_reply(body.dump());
  };
  const json none = json(json::value_t::discarded);
  const std::string longest(16'383, 'k');
  // The token later goes into an Authorization header, so a control character in it is refused: a
  // line feed would end the header early. 16,383 bytes are the most it may have. The NUL row gives
  // its length of 7, as the literal would otherwise end after abc.
  const std::vector<Case> cases = {
      {"16,383 bytes", with_token(longest), "<ok:null>", longest},
      {"16,384 bytes", with_token(std::string(16'384, 'k')), std::string(no_session_message), {}},
      {"empty", with_token(""), std::string(no_session_message), {}},
      {"missing", with_token(none), std::string(no_session_message), {}},
      {"a number", with_token(42), std::string(no_session_message), {}},
      {"a line feed", with_token("abc\ndef"), std::string(no_session_message), {}},
      {"a carriage return", with_token("abc\rX-Other: 1"), std::string(no_session_message), {}},
      {"a tab", with_token("abc\tdef"), std::string(no_session_message), {}},
      {"a NUL", with_token(std::string("abc\0def", 7)), std::string(no_session_message), {}},
      {"DEL", with_token("abc\x7f"), std::string(no_session_message), {}},
      {"no user_id", with_token("t", json::object({{"email", "x@y"}})), std::string(no_identity_message), {}},
      {"a numeric user_id", with_token("t", json::object({{"user_id", 9}})), std::string(no_identity_message), {}},
      {"no user", json_reply(R"({"token":"t"})"), std::string(no_identity_message), {}},
      {"401", json_reply("{}", 401), std::string(auth_failed_message), {}},
      {"not JSON", json_reply("nope"), std::string(invalid_reply_message), {}},
      {"a redirect, its body read as the reply",
       [&] {
         // Followed, a 307 would repeat the POST with its body, the password included. Not
         // followed, its own body is a good reply and signs the user in.
         FakeReply r = json_reply(R"({"token":"t","user":{"user_id":"u-9","email":"ada@ostrel.example"}})", 307);
         r.headers.push_back({"Location", "https://" + ostrel_host() + "/moved"});
         return r;
       }(),
       "<ok:null>", "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the sign-in of the row before, so that a row with a refused reply does not find an
    // old account.
    ostrel_account(std::nullopt);
    fake_->route("/api/auth/login", c.reply);
    EXPECT_EQ(sign_in(), c.answer);
    auto account = stored_account();
    EXPECT_EQ(account.has_value(), c.token.has_value());
    if (account && c.token) {
      EXPECT_EQ(account->token, *c.token);
      EXPECT_EQ(account->user_id, "u-9");
      EXPECT_EQ(account->email, "ada@ostrel.example");
    }
  }
  EXPECT_TRUE(requests_to("/moved").empty()) << "the password never follows a redirect";
  auto sent = requests_to("/api/auth/login");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, R"({"email":"ada@example.test","password":"pw"})");
  EXPECT_FALSE(sent[0].header("Authorization"));

  // Without an address in the reply the typed one is kept; a new sign-in replaces the old one.
  fake_->route("/api/auth/login", json_reply(R"({"token":"second","user":{"user_id":"u-2"}})"));
  EXPECT_EQ(sign_in("typed@example.test"), "<ok:null>");
  auto account = stored_account();
  ASSERT_TRUE(account);
  EXPECT_EQ(account->email, "typed@example.test");
  EXPECT_EQ(account->token, "second");
}

TEST_F(OstrelSignIn, LimitsAndTheRunningResponse) {
  REQUIRE_VAULT();
  fake_->route("/api/auth/login", json_reply(R"({"token":"t","user":{"user_id":"u-1"}})"));
  // The fake is ready to answer, so the count of 0 shows that the limits are checked before
  // anything is sent. 321 and 4097 are each one over; 320 and 4096 pass together.
  EXPECT_EQ(sign_in(std::string(321, 'e')), "Invalid sign-in details.");
  EXPECT_EQ(sign_in("a", std::string(4097, 'p')), "Invalid sign-in details.");
  EXPECT_EQ(fake_->request_count(), 0u);
  EXPECT_EQ(sign_in(std::string(320, 'e'), std::string(4096, 'p')), "<ok:null>");
  EXPECT_EQ(refused("assistant_login", {{"email", "a"}}),
            "invalid args `password` for command `assistant_login`: command assistant_login missing required key password");

  const std::string id = create_conversation("ostrel");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  active_requests().insert(id, flag);  // as a send would have left it
  // Both answers are taken while the entry is registered and checked after it is erased, so the
  // entry is gone whatever the checks say.
  const std::string login = sign_in();
  const std::string disconnect = refused("assistant_disconnect");
  active_requests().erase(id);
  EXPECT_EQ(login, "Wait for the current Assistant task before changing accounts.");
  EXPECT_EQ(disconnect, "Wait for the current Assistant task to stop before disconnecting.");
  EXPECT_EQ(fake_->request_count(), 1u);
  EXPECT_TRUE(stored_account());

  // Disconnecting forgets the sign-in and keeps the conversations.
  EXPECT_EQ(ok("assistant_disconnect"), json(nullptr));
  EXPECT_FALSE(stored_account());
  EXPECT_TRUE(fs::exists(file_of(id)));
  EXPECT_EQ(ok("assistant_disconnect"), json(nullptr)) << "nothing to delete counts as deleted";
}

TEST_F(OstrelSignIn, TheTokenStaysInTheVault) {
  REQUIRE_VAULT();
  const std::string token = "tok-" + new_uuid_v4();
  fake_->route("/api/auth/login", json_reply(json{{"token", token}, {"user", {{"user_id", "u-1"}}}}.dump()));
  ASSERT_EQ(sign_in(), "<ok:null>");
  const std::string id = create_conversation("ostrel");
  // A 401 comes first, so that the failure path also runs before the files are searched. The
  // second send shows that a refused session is not forgotten: it carries the same token.
  fake_->route("/api/chat/stream", json_reply("{}", 401));
  send_and_wait(id, "hello");
  fake_->route("/api/chat/stream", json_reply(R"({"type":"done"})"));
  send_and_wait(id, "again");
  auto chats = requests_to("/api/chat/stream");
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[1].header("Authorization"), "Bearer " + token);
  std::size_t files = 0;
  // Goes through everything under the test's root, the stored conversation included. The count
  // after the loop guards against a walk that finds nothing and so proves nothing.
  for (const auto& entry : fs::recursive_directory_iterator(env_.root())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(test::read_file(entry.path()).find(token), std::string::npos) << entry.path();
  }
  EXPECT_GT(files, 1u);
}

// ---- the result viewer ----

class WindowHost : public test::RecorderHost {
 public:
  // The order of these flags matters: the table of failures below fills them by position.
  struct Fail {
    bool navigate = false, show = false, focus = false, open = false;
  } fail;
  std::vector<std::string> calls;
  std::optional<RemoteWindowRequest> opened;

  bool window_exists(std::string_view label) override {
    calls.push_back("exists " + std::string(label));
    // The window exists once an opening has succeeded. Nothing here closes it again, so every
    // later request for that label takes the path of reuse.
    return opened && opened->label == label;
  }
  bool navigate_window(std::string_view label, std::string_view url) override {
    calls.push_back("navigate " + std::string(label) + " " + std::string(url));
    return !fail.navigate;
  }
  bool try_show_window(std::string_view label) override {
    calls.push_back("show " + std::string(label));
    return !fail.show;
  }
  bool try_focus_window(std::string_view label) override {
    calls.push_back("focus " + std::string(label));
    return !fail.focus;
  }
  bool try_open_remote_window(RemoteWindowRequest opening) override {
    calls.push_back("open " + opening.label + " " + opening.url);
    if (fail.open) return false;
    opened = std::move(opening);
    return true;
  }
};

class ResultViewer : public AssistantTest {
 protected:
  Reply open(const std::string& url) {
    CallContext ctx = main_caller();
    ctx.app = &windows_;
    return call_as("assistant_open_asset", {{"url", url}}, ctx);
  }
  WindowHost windows_;
};

TEST_F(ResultViewer, OneWindowReused) {
  const std::string ostrel = host_of(build::ostrel_origin);
  const std::string first = "https://" + ostrel + "/r/1.png";
  Reply r = open(first);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.json_text, "null");
  ASSERT_TRUE(windows_.opened);
  EXPECT_EQ(windows_.opened->label, "assistant-asset");
  EXPECT_EQ(windows_.opened->title, "Assistant result");
  EXPECT_EQ(windows_.opened->url, first);
  EXPECT_EQ(windows_.opened->width, 1100);
  EXPECT_EQ(windows_.opened->height, 800);

  // Only the calls of the second request are compared. It must ask, navigate, show and focus in
  // this order, with no second opening, and the relative address has been resolved by then.
  windows_.calls.clear();
  r = open("/r/2.png");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(windows_.calls, (std::vector<std::string>{"exists assistant-asset",
                                                      "navigate assistant-asset https://" + ostrel + "/r/2.png",
                                                      "show assistant-asset", "focus assistant-asset"}));
}

TEST_F(ResultViewer, EachFailingRequestHasItsMessage) {
  const std::string address = "https://" + host_of(build::music_origin) + "/t.mp3";
  // The opening fails while no window exists; the good call after it leaves one, since the rows
  // below fail in steps that need a window that is already there.
  windows_.fail.open = true;
  EXPECT_EQ(open(address).message, "Could not open result");
  windows_.fail.open = false;
  ASSERT_TRUE(open(address).ok);
  struct Case {
    std::string name;
    WindowHost::Fail fail;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"navigate", {true, false, false, false}, "Could not open asset"},
      {"show", {false, true, false, false}, "Could not show asset"},
      {"focus", {false, false, true, false}, "Could not focus asset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    windows_.fail = c.fail;
    EXPECT_EQ(open(address).message, c.message);
  }
}

TEST_F(ResultViewer, AddressesPastEightKibibytesOpenNothing) {
  const std::string base = "https://" + host_of(build::ostrel_origin) + "/r/";
  // Filled up to exactly max_asset_address_bytes, the longest address that may pass; one letter
  // more is refused.
  const std::string longest = base + std::string(max_asset_address_bytes - base.size(), 'a');
  struct Case {
    const char* name;
    std::string address;
  };
  // The length counts after resolving too: 3000 blanks become 9000 bytes as %20, which is past 8
  // KiB, though the address fits as typed.
  const std::vector<Case> refused = {
      {"one byte over", longest + "a"},
      {"relative, one byte over", "/" + std::string(max_asset_address_bytes, 'a')},
      // Short as typed, longer than the cap once its blanks are percent-encoded.
      {"grows when resolved", base + std::string(3000, ' ') + "x.png"},
      {"16 MiB", base + std::string(16 * 1024 * 1024, 'a')},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open(c.address).message, "This asset destination is not supported");
  }
  // Not even window_exists was asked, so the address is checked before the window host is touched.
  EXPECT_TRUE(windows_.calls.empty());

  Reply r = open(longest);
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_TRUE(windows_.opened);
  EXPECT_EQ(windows_.opened->url, longest);
}

TEST_F(ResultViewer, OtherDestinationsOpenNothing) {
  for (const std::string& address :
       {std::string("https://evil.example/x.png"), "http://" + host_of(build::ostrel_origin) + "/x.png",
        "https://" + host_of(build::ostrel_origin) + ":8443/x.png", std::string("file:///etc/passwd")}) {
    Reply r = open(address);
    EXPECT_EQ(r.message, "This asset destination is not supported") << address;
  }
  EXPECT_TRUE(windows_.calls.empty());
  // Only the app's own page in `main` may ask.
  CallContext ctx = main_caller();
  ctx.app = &windows_;
  // The address itself would be accepted, so the refusal comes from the calling window alone: the
  // viewer cannot ask for another result.
  ctx.window_label = "assistant-asset";
  EXPECT_EQ(call_as("assistant_open_asset", {{"url", "/x.png"}}, ctx).message, "Open this action in Drelvaunt.");
  EXPECT_TRUE(windows_.calls.empty());
}

}  // namespace
}  // namespace qd::assistant::testing
