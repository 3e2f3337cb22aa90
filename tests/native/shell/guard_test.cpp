/*
 * Checks that answer_guarded turns an exception escaping from a callable into a single failed
 * reply, with the details in the log, and adds nothing when the callable replies by itself.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "shell/internal.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace qd::shell {
namespace {

// Keeps every reply, so a second answer to the same call would show in the size of sent.
struct RecordedReply {
  std::vector<Reply> sent;
  void send(const Reply& r) { sent.push_back(r); }
};

TEST(AnswerGuarded, AnEscapingExceptionBecomesARejectionAndALogLine) {
  // Set up before the throw, because the log is read back from under its root.
  test::TempEnv env;
  auto reply = std::make_shared<RecordedReply>();
  // The exception's text goes to the log; the caller's message names the command alone.
  answer_guarded(std::string("plugin:dialog|open"), reply, [] { throw std::runtime_error("chooser went away"); });
  ASSERT_EQ(reply->sent.size(), 1u);
  EXPECT_FALSE(reply->sent[0].ok);
  EXPECT_EQ(reply->sent[0].message, "Command plugin:dialog|open failed unexpectedly");
  const std::string log = test::read_file(env.root() / "runtime/logs/drelvaunt.log");
  EXPECT_NE(log.find("PANIC: panicked at "), std::string::npos) << log;
  EXPECT_NE(log.find("plugin:dialog|open: chooser went away"), std::string::npos) << log;

  // Before the message named a command, the call is simply refused; a throw of anything counts.
  auto early = std::make_shared<RecordedReply>();
  answer_guarded(std::string(), early, [] { throw 7; });
  ASSERT_EQ(early->sent.size(), 1u);
  EXPECT_EQ(early->sent[0].message, "The call was refused");

  auto fine = std::make_shared<RecordedReply>();
  answer_guarded(std::string("platform"), fine, [&] { fine->send(Reply::success("\"linux\"")); });
  ASSERT_EQ(fine->sent.size(), 1u);
  EXPECT_TRUE(fine->sent[0].ok);
}

}  // namespace
}  // namespace qd::shell
