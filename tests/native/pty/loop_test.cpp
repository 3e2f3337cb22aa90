#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "loop_fixture.hpp"
#include "processes.hpp"
#include "support/files.hpp"

namespace qd::test {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A paste into a program under an interactive shell that writes every line back: the program
// reads on only as fast as the page takes its output, and the page's acknowledgements run on the
// same thread as the call. (The terminal's own echo would not do: it drops what does not fit
// instead of waiting.) Keystrokes queued behind the paste go in after it.
TEST_F(PtyLoopTest, PasteIntoAnInteractiveShellArrivesWholeWhileTheLoopAnswers) {
  const auto file = env.root() / "pasted";
  const std::string id = spawn_interactive();
  ASSERT_FALSE(id.empty());
  const auto shell = session_pid(id);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(call("pty_write", payload(id, "tee '" + file.string() + "'\n")).get().ok);
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& p : live_processes())
          if (p.ppid == static_cast<pid_t>(*shell) && p.comm == "tee") return true;
        return false;
      },
      5s));

  std::string paste;
  char line[64];
  for (int i = 0; paste.size() < (1u << 20); ++i) {
    std::snprintf(line, sizeof line, "%07d the quick brown fox\n", i);
    paste += line;
  }
  auto pasted = call("pty_write", payload(id, paste));
  auto eof = call("pty_write", payload(id, "\x04"));

  int during = 0;
  auto worst = Clock::duration::zero();
  const auto give_up = Clock::now() + 60s;
  while (!ready(pasted) && Clock::now() < give_up) {
    worst = std::max(worst, ping());
    ++during;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(during, 0);
  EXPECT_LT(worst, 250ms) << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
  ASSERT_TRUE(ready(pasted));
  const Reply r = pasted.get();
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.json_text, "null");
  ASSERT_TRUE(eof.get().ok);
  // tee ends at the end-of-file character, which came after every byte of the paste.
  ASSERT_TRUE(host.record.wait_output(id, "READY> ", 10s));
  ASSERT_TRUE(eventually([&] { return read_file(file).size() >= paste.size(); }, 10s));
  const std::string got = read_file(file);
  EXPECT_EQ(got.size(), paste.size());
  EXPECT_TRUE(got == paste);
}

// Jobs of an interactive shell run in process groups of their own, and one started with nohup
// ignores the hang-up; ending the session still ends every one of them. A program that left the
// session with setsid is not the session's any more and is left alone.
TEST_F(PtyLoopTest, EndingASessionEndsEveryJobOfItsShell) {
  for_each_group_signal_path([&] {
    enum class End { Kill, Exit };
    for (End how : {End::Kill, End::Exit}) {
      SCOPED_TRACE(how == End::Kill ? "pty_kill" : "kill_all_sessions");
      const std::string id = spawn_interactive();
      ASSERT_FALSE(id.empty());
      const pid_t shell = static_cast<pid_t>(session_pid(id).value_or(0));
      ASSERT_GT(shell, 0);
      const std::string tag = std::to_string(shell);
      ASSERT_TRUE(call("pty_write", payload(id, "setsid -f sleep 1002" + tag + " >/dev/null 2>&1; "
                                                "nohup sleep 1000" + tag + " >/dev/null 2>&1 &\n"))
                      .get()
                      .ok);
      ASSERT_TRUE(call("pty_write", payload(id, "nohup sleep 1001" + tag + " >/dev/null 2>&1\n")).get().ok);
      std::optional<pid_t> background, foreground, departed;
      ASSERT_TRUE(eventually(
          [&] {
            background = find_process({"sleep", "1000" + tag});
            foreground = find_process({"sleep", "1001" + tag});
            departed = find_process({"sleep", "1002" + tag});
            return background && foreground && departed;
          },
          5s));
      // Whatever a failure leaves of the session goes with the test.
      struct Reap {
        pid_t sid, departed;
        ~Reap() {
          ::kill(departed, SIGKILL);
          for (const auto& p : live_in_session(sid)) ::kill(p.pid, SIGKILL);
        }
      } reap{shell, *departed};
      // The situation is the one described: two jobs, each leading a group of its own.
      const auto bg = proc_stat(*background), fg = proc_stat(*foreground);
      ASSERT_TRUE(bg && fg);
      EXPECT_EQ(bg->session, shell);
      EXPECT_EQ(fg->session, shell);
      EXPECT_NE(bg->pgrp, shell);
      EXPECT_NE(fg->pgrp, shell);
      EXPECT_NE(bg->pgrp, fg->pgrp);
      EXPECT_EQ(live_in_session(shell).size(), 3u);

      if (how == End::Kill) {
        const auto start = Clock::now();
        const Reply r = call("pty_kill", {{"id", id}}).get();
        ASSERT_TRUE(r.ok) << r.message;
        // The grace period runs elsewhere: the call answers at once.
        EXPECT_LT(Clock::now() - start, 250ms);
      } else {
        kill_all_sessions(state);
      }
      EXPECT_TRUE(eventually([&] { return live_in_session(shell).empty(); }, 3s));
      for (const auto& p : live_in_session(shell)) ADD_FAILURE() << "still running: " << p.pid << " " << p.comm;
      EXPECT_TRUE(host.record.wait_exit(id, 3s).has_value());
      EXPECT_EQ(host.record.count("pty-exit", id), 1u);
      EXPECT_TRUE(alive(*departed));
    }
  }, [&] { state.sessions = std::make_shared<SessionRegistry>(); });
}

// Looking up the provider key may take the vault seconds; meanwhile the main thread answers
// other calls, and the file commands' lane is not held either.
TEST_F(PtyLoopTest, SpawnWaitsForTheKeyOffTheMainThread) {
  key = [] {
    std::this_thread::sleep_for(1500ms);
    return Result<std::string>("sk-slow-vault");
  };
  json options = {{"shell", "/bin/dash"}, {"args", {"-c", "echo key=$QUELMARIS_BYOK_API_KEY"}}, {"cols", 80},
                  {"rows", 24}, {"textByokAgent", true}};
  auto spawned = call("pty_spawn", {{"options", options}});
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(ping(), 250ms);
  auto file = call("test_file_ping", json::object());
  EXPECT_EQ(file.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(ready(spawned));
  const Reply r = spawned.get();
  ASSERT_TRUE(r.ok) << r.message;
  const std::string id = json::parse(r.json_text).get<std::string>();
  ASSERT_TRUE(host.record.wait_exit(id).has_value());
  EXPECT_EQ(host.record.output_of(id), "key=sk-slow-vault\r\n");

  key = [] { return fail("Could not read the OS credential vault; unlock it and try again"); };
  const Reply refused = call("pty_spawn", {{"options", options}}).get();
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, "Could not read the OS credential vault; unlock it and try again");
}

}  // namespace
}  // namespace qd::test
