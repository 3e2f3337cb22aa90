/*
 * Calls the updater commands by name through the dispatcher, with a fake HTTPS server standing in
 * for the release host, and examines the replies. One test invokes the dispatcher directly to
 * watch the timing of an answer; the others use call, which waits for it. Failures are told apart
 * by their message text and by how many requests reached the server.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "fixture.hpp"
#include "updater/commands.hpp"
#include "updater/manifest.hpp"

namespace qd::updater {
namespace {

using namespace std::chrono_literals;
using testing::release_url;
using testing::reply;
using testing::UpdaterTest;

class Commands : public UpdaterTest {
 protected:
  void SetUp() override {
    // The base class starts the server whose port register_commands puts into the network options,
    // so the order is fixed.
    UpdaterTest::SetUp();
    register_commands();
  }
  // Matches the context that call builds, for the test that must not wait inside call.
  CallContext context() {
    CallContext ctx;
    ctx.app = &host_;
    ctx.state = &state_;
    ctx.window_label = "main";
    ctx.page_url = "drelvaunt://localhost/index.html";
    return ctx;
  }
};

// A check, a download and an install each wait on the network or hash hundreds of MiB: the call
// must come back to the caller's thread at once and answer later.
TEST_F(Commands, AnswerFromATaskNotTheCallingThread) {
  test::FakeReply held = reply(200, "{}");
  // A reply with a gate is held back until the test releases that gate, which keeps the command
  // unfinished for as long as needed.
  held.gate = "manifest";
  fake_->route("/downloads/drelvaunt-manifest.json", held);
  test::FakeReply held_installer = reply(200, "bytes");
  held_installer.gate = "installer";
  fake_->route("/downloads/a.deb", held_installer);

  struct Case {
    std::string name;
    nlohmann::json args;
    std::string gate;
  };
  const Case cases[] = {
      {"check_drelvaunt_update", nlohmann::json::object(), "manifest"},
      {"download_drelvaunt_update",
       {{"url", release_url("/downloads/a.deb")}, {"sha256", std::string(64, 'a')},
        {"signatureUrl", release_url("/downloads/a.deb.sig")}},
       "installer"},
  };
  for (const auto& c : cases) {
    std::promise<Reply> answered;
    auto future = answered.get_future();
    // If the request ran on this thread, invoke would sit behind the held reply and the release
    // below would never be reached.
    ASSERT_TRUE(dispatcher_.invoke(c.name, c.args, context(), [&](Reply r) { answered.set_value(std::move(r)); }));
    // Once the request is known to be held, the timeout below cannot pass merely because the task
    // has not started.
    ASSERT_TRUE(fake_->wait_held(c.gate, 5s)) << c.name;
    EXPECT_EQ(future.wait_for(0ms), std::future_status::timeout) << c.name << " answered before its request did";
    fake_->release(c.gate);
    // Both commands end in failure, as an empty object is no usable manifest and the served bytes
    // do not have the digest asked for. What counts is when they answer.
    EXPECT_FALSE(future.get().ok) << c.name;
  }
}

TEST_F(Commands, CheckAnswersUpdateInfoInItsKeyOrder) {
  // Given in capitals here and expected in lower case in the answer.
  const std::string digest(64, 'D');
  const nlohmann::json manifest = {
      {"channels",
       {{"stable",
         {{"version", "9.9.9"},
          {"platforms",
           {{"linux-deb",
             {{"url", release_url("/downloads/a.deb")},
              {"sha256", digest},
              {"signature",
               {{"algorithm", "Ed25519"}, {"keyId", "quelmaris-release-2026-02"}, {"url", release_url("/a.sig")}}}}}}}}}}}};
  fake_->route("/downloads/drelvaunt-manifest.json", reply(200, manifest.dump()));
  Reply r = call("check_drelvaunt_update");
  ASSERT_TRUE(r.ok) << r.message;
  // Compared as text because parsing would lose the key order. The manifest has no notes, which
  // must come out as an empty string, not as a missing key.
  EXPECT_EQ(r.json_text, R"({"currentVersion":"2.2.2","latestVersion":"9.9.9","updateAvailable":true,"notes":"",)"
                         R"("artifactKind":"linux-deb","downloadUrl":")" +
                             release_url("/downloads/a.deb") + R"(","sha256":")" + std::string(64, 'd') +
                             R"(","signatureUrl":")" + release_url("/a.sig") + R"("})");
}

TEST_F(Commands, ArgumentsAreDecodedBeforeAnyWork) {
  struct Case {
    std::string name;
    nlohmann::json args;
  };
  // The rows cover missing keys, a number, a null, and an array where a string is wanted.
  const Case cases[] = {
      {"download_drelvaunt_update", nlohmann::json::object()},
      {"download_drelvaunt_update", {{"url", 1}, {"sha256", "x"}, {"signatureUrl", "y"}}},
      {"download_drelvaunt_update", {{"url", "x"}, {"sha256", nullptr}, {"signatureUrl", "y"}}},
      {"download_drelvaunt_update", {{"url", "x"}, {"sha256", "y"}}},
      {"install_drelvaunt_update", nlohmann::json::object()},
      {"install_drelvaunt_update", {{"path", {1, 2}}}},
  };
  for (const auto& c : cases) {
    Reply r = call(c.name, c.args);
    EXPECT_FALSE(r.ok) << c.name << " " << c.args.dump();
    EXPECT_NE(r.message.find("invalid args"), std::string::npos) << r.message;
  }
  // Rows with a readable url count too: one bad argument has to stop the command before its first
  // request.
  EXPECT_EQ(fake_->request_count(), 0u);
}

TEST_F(Commands, InstallOfANameOutsideTheAreaAnswersTheStoresMessage) {
  Reply r = call("install_drelvaunt_update", {{"path", "/etc/passwd"}});
  EXPECT_FALSE(r.ok);
  // Nothing has been stored in this test, so the lookup ends at the missing area and never gets to
  // judge the path.
  EXPECT_EQ(r.message, "Drelvaunt runtime artifact area does not exist");
}

}  // namespace
}  // namespace qd::updater
