#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "pty/pty.hpp"
#include "support/recorder_host.hpp"
#include "support/temp_env.hpp"

namespace qd::test {

// A private environment, a recording host and a session map; every session still running at
// the end is ended and its threads waited for before the host goes away.
class PtyTest : public ::testing::Test {
 protected:
  PtyTest() { state.sessions = std::make_shared<SessionRegistry>(); }
  void TearDown() override {
    kill_all_sessions(state);
    std::lock_guard lock(state.sessions->threads_mutex);
    EXPECT_EQ(state.sessions->live_threads, 0u);
  }

  std::string spawn(const std::string& program, std::vector<std::string> args, std::uint16_t cols = 80,
                    std::uint16_t rows = 24) {
    PtySpawnOptions o;
    o.shell = program;
    o.args = std::move(args);
    o.cols = cols;
    o.rows = rows;
    auto id = pty_spawn(host, state, o, no_key);
    EXPECT_TRUE(id.has_value()) << id.error();
    return id.value_or("");
  }

  std::size_t session_count() {
    std::lock_guard lock(state.sessions->mutex);
    return state.sessions->sessions.size();
  }

  static Result<std::string> no_key() { return fail("Save a text BYOK key in Settings before starting this agent"); }

  TempEnv env;
  RecorderHost host;
  AppState state;
};

// The terminal turns each line feed into CR LF on output.
inline std::string crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace qd::test
