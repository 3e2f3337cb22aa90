/*
 * Sends the social_host command through the dispatcher as the console page would and reads the
 * replies: who may call, how arguments are decoded, which action names exist, and that storage and
 * upload actions work end to end. Success is read from json_text, compared as raw text where key
 * order matters and parsed where it does not; refusals are read from message. The storage and
 * upload tests are sequences, so each step depends on what the steps before it left.
 */
#include "native_social/host_bridge.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "native_social/uploads.hpp"

namespace qd::social {
namespace {

using nlohmann::json;
using testing::SocialTest;

using SocialHost = SocialTest;

// Label and page must both match: the second row has the right label on a foreign page, the others
// a wrong label. "Social-Console" shows that the label is compared with case.
TEST_F(SocialHost, OnlyThePackagedConsoleMayCall) {
  struct Case {
    const char* label;
    const char* page;
  };
  const Case cases[] = {
      {"main", "drelvaunt://localhost/index.html"},
      {"social-console", "https://evil.example/social/index.html"},
      {"social-tab-1", "drelvaunt://localhost/social/index.html"},
      {"Social-Console", "drelvaunt://localhost/social/index.html"},
  };
  // The unknown action gets the same refusal as the real ones, so the caller is checked before the
  // action is looked up.
  for (const auto& c : cases)
    for (const char* action : {"info", "storage_get", "storage_set", "http", "no_such_action"}) {
      SCOPED_TRACE(std::string(c.label) + " " + c.page + " " + action);
      Reply r = call("social_host", {{"action", action}, {"data", {{"scheduleEnabled", true}}}}, c.label, c.page);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.message, console_only_message);
    }
  // A storage_set that got through would have written this file.
  EXPECT_FALSE(std::filesystem::exists(state_file())) << "nothing ran";
  // The console served from the local host name passes the same test.
  Reply local = call("social_host", {{"action", "info"}, {"data", json::object()}}, "social-console",
                     "http://localhost:5173/social/index.html");
  EXPECT_TRUE(local.ok) << local.message;
}

// The reply is compared as text, which fixes the key order as well as the values. The changing
// data shows that info ignores it.
TEST_F(SocialHost, InfoInItsOrder) {
  for (int i = 0; i < 2; ++i) {
    Reply r = host("info", {{"anything", i}});
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.json_text,
              R"({"product":"Quelmaris Drelvaunt","version":"2.2.2","supported":false,"adapterVersion":"0.2.25","platform":"linux"})");
  }
}

TEST_F(SocialHost, ActionNamesAreExact) {
  for (const char* action : {"Info", "INFO", "info ", "", "storage", "tabs", "open_social_console"}) {
    Reply r = host(action);
    EXPECT_FALSE(r.ok) << action;
    EXPECT_EQ(r.message, unsupported_operation_message) << action;
  }
}

TEST_F(SocialHost, StorageRoundTrip) {
  Reply set = host("storage_set", {{"scheduleEnabled", true}, {"inbox", json::array({{{"id", "d1"}}})}});
  ASSERT_TRUE(set.ok) << set.message;
  EXPECT_EQ(set.json_text, "null");
  Reply got = host("storage_get");
  ASSERT_TRUE(got.ok) << got.message;
  EXPECT_EQ(json::parse(got.json_text), json::parse(R"({"inbox":[{"id":"d1"}],"scheduleEnabled":true})"));
  // Removal takes an array of key names, where storage_set takes an object.
  Reply removed = host("storage_remove", json::array({"inbox"}));
  ASSERT_TRUE(removed.ok) << removed.message;
  EXPECT_EQ(json::parse(host("storage_get").json_text), json::parse(R"({"scheduleEnabled":true})"));
  Reply bad = host("storage_set", {{"nope", 1}});
  EXPECT_EQ(bad.message, "Unsupported state key.");
}

TEST_F(SocialHost, UploadsThroughTheBridge) {
  const std::string name = std::string(upload_folder_prefix) + "3b1f8c2e-9d4a-4e6b-8f7c-0123456789ab.jpg";
  Reply saved = host("download", {{"filename", name}, {"url", "data:image/jpeg;base64,/9j/"}, {"conflictAction", "uniquify"}});
  ASSERT_TRUE(saved.ok) << saved.message;
  EXPECT_EQ(saved.json_text, "1");
  Reply found = host("download_search", {{"id", 1}});
  ASSERT_TRUE(found.ok) << found.message;
  // Four base64 characters without padding decode to three bytes.
  EXPECT_EQ(json::parse(found.json_text)[0]["fileSize"], 3);
  EXPECT_EQ(host("download_remove", {{"id", 1}}).json_text, "null");
  EXPECT_EQ(host("download_remove", {{"id", 2}}).message, "Unknown temporary upload.");
}

// The caller is the console here, so these failures come from decoding, and each message names the
// argument at fault.
TEST_F(SocialHost, ArgumentsAreDecodedFirst) {
  Reply no_data = call("social_host", {{"action", "info"}});
  EXPECT_FALSE(no_data.ok);
  EXPECT_NE(no_data.message.find("invalid args `data`"), std::string::npos) << no_data.message;
  Reply number = call("social_host", {{"action", 3}, {"data", json::object()}});
  EXPECT_NE(number.message.find("invalid args `action`"), std::string::npos) << number.message;
}

}  // namespace
}  // namespace qd::social
