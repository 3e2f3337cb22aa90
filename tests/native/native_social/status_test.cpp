#include "native_social/status.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "native_social/device_state.hpp"

namespace qd::social {
namespace {

using nlohmann::json;
using testing::SocialTest;
using testing::failure;

using SocialStatusFile = SocialTest;

TEST_F(SocialStatusFile, NoFileGivesTheDefaultsInKeyOrder) {
  const std::string empty =
      R"({"accounts":[],"active":null,"enabled":false,"history":[],"paired":false,"running":false,"supported":false,"worker":null})";
  EXPECT_EQ(social_status(host_).value().dump(), empty);
  host_.add_window("social-console", {});
  EXPECT_EQ(social_status(host_).value()["running"], true);
}

// The activity poll asks for this status every few seconds while nothing happens; a wait on the
// GTK thread for the console's window would wake that thread (and this worker again) each time.
class BusyMainThreadHost : public test::WindowRegistryHost {
 public:
  bool window_exists(std::string_view label) override {
    ++waits_on_main_thread;
    return WindowRegistryHost::window_exists(label);
  }
  int waits_on_main_thread = 0;
};

TEST_F(SocialStatusFile, TellsWhetherTheConsoleIsOpenWithoutWaitingOnTheMainThread) {
  for (const bool open : {false, true}) {
    BusyMainThreadHost host;
    if (open) host.add_window("social-console", {});
    auto status = social_status(host);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["running"], open);
    EXPECT_EQ(host.waits_on_main_thread, 0) << "console " << (open ? "open" : "closed");
  }
}

TEST_F(SocialStatusFile, ADamagedOrOversizedFileFailsWithItsMessage) {
  plant_state("{\"pairing\":");
  EXPECT_EQ(failure(social_status(host_)), state_needs_recovery_message);
  plant_state("\"" + std::string(max_device_state_bytes, 'a') + "\"");
  EXPECT_EQ(failure(social_status(host_)), state_too_large_message);
}

TEST_F(SocialStatusFile, ReadsTheStoredMembers) {
  plant_state(R"({
    "pairing": {"device_id": "d1", "token": "never-shown"},
    "scheduleEnabled": true,
    "bindings": {"b": {"platform": "x", "tabId": 4, "account_id": "b", "identity": "@b", "display_name": "B"},
                 "a": {"account_id": "a", "platform": "tiktok"}},
    "publicationHistory": [{"id": "p1", "status": "published", "payload": {"platform": "x", "caption": "hi"},
                            "post_url": "https://x.example/1", "result": "ok", "extra": 1},
                           {"id": "p2"}],
    "activePublication": {"phase": "uploading", "job": {}},
    "workerStatus": {"at": 7, "status": "connected", "message": "fine"}
  })");
  const std::string expected =
      R"({"accounts":[{"account_id":"a","platform":"tiktok","identity":null,"display_name":null},)"
      R"({"account_id":"b","platform":"x","identity":"@b","display_name":"B"}],)"
      R"("active":"uploading","enabled":true,)"
      R"("history":[{"id":"p1","status":"published","platform":"x","caption":"hi","url":"https://x.example/1","message":"ok"},)"
      R"({"id":"p2","status":null,"platform":null,"caption":null,"url":null,"message":null}],)"
      R"("paired":true,"running":false,"supported":false,"worker":{"at":7,"message":"fine","status":"connected"}})";
  auto status = social_status(host_);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->dump(), expected);
  EXPECT_EQ(status->dump().find("never-shown"), std::string::npos);
}

TEST(SocialStatusSummary, MembersOfUnexpectedTypesGiveTheDefaults) {
  struct Case {
    const char* document;
    const char* key;
    json expected;
  };
  const Case cases[] = {
      {R"({"scheduleEnabled":"true"})", "enabled", false},
      {R"({"scheduleEnabled":1})", "enabled", false},
      {R"({"scheduleEnabled":false})", "enabled", false},
      {R"({"pairing":null})", "paired", false},
      {R"({"pairing":{"device_id":"d1"}})", "paired", true},
      {R"({"bindings":[{"account_id":"a"}]})", "accounts", json::array()},
      {R"({"bindings":{"a":"text"}})", "accounts",
       json::parse(R"([{"account_id":null,"display_name":null,"identity":null,"platform":null}])")},
      {R"({"publicationHistory":{"id":"p"}})", "history", json::array()},
      {R"({"publicationHistory":[{"id":"p","payload":"text"}]})", "history",
       json::parse(R"([{"caption":null,"id":"p","message":null,"platform":null,"status":null,"url":null}])")},
      {R"({"activePublication":"publishing"})", "active", nullptr},
      {R"({"activePublication":{"job":1}})", "active", nullptr},
      {R"({"workerStatus":[1]})", "worker", json::array({1})},
      {R"([1,2])", "accounts", json::array()},
      {R"("text")", "paired", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto status = json::parse(summarize_device_state(json::parse(c.document), false).dump());
    EXPECT_EQ(status[c.key], c.expected);
    EXPECT_EQ(status["supported"], false);
  }
}

TEST(SocialStatusSummary, HistoryHoldsTheFirstFiftyInStoredOrder) {
  json doc = {{"publicationHistory", json::array()}};
  for (int i = 0; i < 60; ++i) doc["publicationHistory"].push_back({{"id", i}});
  auto history = summarize_device_state(doc, false)["history"];
  ASSERT_EQ(history.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(history[i]["id"], i);
}

}  // namespace
}  // namespace qd::social
