// A reply on its way to the page: what the JSON writer made is framed as it stands, other text is
// made UTF-8 first, and a large reply's parts are slices of the one stored text that become page
// strings of exactly their bytes.
#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "shell/internal.hpp"
#include "support/dispatch.hpp"

namespace qd::shell {
namespace {

// The text of a page string.
std::string text_of(JSCValue* value) {
  g_autofree char* s = jsc_value_to_string(value);
  return s ? s : "";
}

TEST(BridgeReply, WhatTheJsonWriterMadeIsFramedAsItStands) {
  Dispatcher d(nullptr);
  d.add(Command("test_echo", [](const Args&) -> Result<CommandValue> { return nlohmann::json{{"name", "Zoë ☕"}}; })
            .on(Executor::lane("test")));
  d.add(Command("test_refuse", [](const Args&) -> Result<CommandValue> { return fail(std::string("No ☕ here")); })
            .on(Executor::lane("test")));
  CallContext caller;
  const Reply echoed = test::call_and_wait(d, "test_echo", nlohmann::json::object(), caller);
  ASSERT_TRUE(echoed.ok);
  EXPECT_TRUE(echoed.utf8_checked) << "the writer refuses what is not UTF-8: no second pass is needed";
  const auto envelope = PendingReply::envelope_of(echoed);
  EXPECT_EQ(*envelope, R"({"ok":true,"value":{"name":"Zoë ☕"}})");

  const Reply refused = test::call_and_wait(d, "test_refuse", nlohmann::json::object(), caller);
  EXPECT_EQ(*PendingReply::envelope_of(refused), R"({"ok":false,"error":"No ☕ here"})");
}

TEST(BridgeReply, TextFromElsewhereIsMadeUtf8) {
  struct Case {
    const char* name;
    std::string text;
    std::string envelope;
  };
  const Case cases[] = {
      {"valid", "\"caf\xc3\xa9\"", "{\"ok\":true,\"value\":\"caf\xc3\xa9\"}"},
      {"a stray continuation byte", "\"a\x80z\"", "{\"ok\":true,\"value\":\"a\xef\xbf\xbdz\"}"},
      {"a sequence cut short", "\"a\xe2\x98\"", "{\"ok\":true,\"value\":\"a\xef\xbf\xbd\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*PendingReply::envelope_of(Reply::success(c.text)), c.envelope);
  }
}

TEST(BridgeReply, PartsAreSlicesOfTheStoredTextAndBecomeExactlyTheirBytes) {
  // Parts begin after a two- and a three-byte character, as the reply is cut: never inside one.
  auto text = std::make_shared<const std::string>("{\"a\":\"x\xc3\xa9y\xe2\x98\x95z\"}");
  CallQueue calls;
  calls.replies.emplace("r1", PartedReply{text, {0, 9, 13}, 0});

  GPtr<JSCContext> context(jsc_context_new());
  std::string joined;
  std::vector<std::string> parts;
  for (int k = 0; k < 3; ++k) {
    const ReplySlice part = reply_part(calls, "r1:" + std::to_string(k));
    ASSERT_EQ(part.text.get(), text.get()) << "part " << k << " is a slice of the stored text, not a copy";
    parts.emplace_back(part.view());
    GPtr<JSCValue> value(script_string(context.get(), part));
    EXPECT_EQ(text_of(value.get()), parts.back()) << "part " << k;
    joined += text_of(value.get());
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"{\"a\":\"x\xc3\xa9", "y\xe2\x98\x95", "z\"}"}));
  EXPECT_EQ(joined, *text);
  EXPECT_TRUE(calls.replies.empty()) << "the last part lets the reply go";

  // Nothing for a reply that is gone, an id of no reply, a part past the last or no number.
  calls.replies.emplace("r2", PartedReply{text, {0}, 0});
  for (const char* request : {"r1:0", "nope:0", "r2:1", "r2", "r2:x"}) {
    const ReplySlice none = reply_part(calls, request);
    EXPECT_EQ(none.text, nullptr) << request;
    GPtr<JSCValue> value(script_string(context.get(), none));
    EXPECT_EQ(text_of(value.get()), "") << request;
  }
  EXPECT_EQ(calls.replies.size(), 1u) << "a request that names no part keeps the reply";
}

}  // namespace
}  // namespace qd::shell
