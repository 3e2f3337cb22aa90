#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "processes.hpp"
#include "pty_fixture.hpp"

namespace qd::test {
namespace {

using namespace std::chrono_literals;

// A process counts as gone when /proc no longer lists it or it is a zombie nobody reaped yet.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return !process_alive(pid);
}

// A session that prints the folder it started in, as the kernel resolved it, and ends.
PtySpawnOptions printing_its_folder(std::optional<std::string> cwd, bool require_cwd = false) {
  PtySpawnOptions o;
  o.shell = "/bin/dash";
  o.args = {"-c", "pwd -P"};
  o.cwd = std::move(cwd);
  o.cols = 80;
  o.rows = 24;
  o.require_cwd = require_cwd;
  return o;
}

std::vector<pid_t> numbers_in(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w)
    if (!w.empty() && std::all_of(w.begin(), w.end(), ::isdigit)) out.push_back(std::stoi(w));
  return out;
}

TEST_F(PtyTest, QuickCommandGivesItsOutputAndExactExitCode) {
  struct Case {
    const char* shell;
    const char* script;
    std::string output;
    int code;
  } cases[] = {
      {"/bin/bash", "printf 'hello from bash\\n'; exit 7", "hello from bash\n", 7},
      {"/bin/dash", "echo dash says hi; exit 3", "dash says hi\n", 3},
      {"/bin/dash", "true", "", 0},
      {"/bin/bash", "kill -TERM $$", "", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::string id = spawn(c.shell, {"-c", c.script});
    auto exit = host.wait_exit(id);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ((*exit)["code"], c.code);
    EXPECT_EQ(host.output_of(id), crlf(c.output));
    EXPECT_EQ(host.count("pty-exit", id), 1u);
    // Only the main window hears terminal events.
    for (const auto& e : host.events_for(id)) EXPECT_EQ(e.target, std::optional<std::string>("main")) << e.name;
  }
}

// The listener is there before pty_spawn, as the page's event router is: a child that is done
// before the id is even returned still yields every byte, and the exit comes once, last.
TEST_F(PtyTest, ChildThatExitsAtOnceLosesNothing) {
  std::string expected;
  for (int i = 1; i <= 3000; ++i) expected += std::to_string(i) + "\n";
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    std::string id = spawn("/bin/dash", {"-c", "seq 1 3000"});
    auto exit = host.wait_exit(id);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ((*exit)["code"], 0);
    EXPECT_EQ(host.output_of(id), crlf(expected));
    auto events = host.events_for(id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "pty-exit");
    EXPECT_EQ(host.count("pty-exit", id), 1u);
  }
  EXPECT_EQ(session_count(), 0u);
}

TEST_F(PtyTest, SplitCharacterArrivesWholeAndInvalidBytesBecomeReplacement) {
  std::string id = spawn("/bin/bash", {"-c", "printf '\\xe2\\x82'; sleep 0.4; printf '\\xac|\\xff|\\n'"});
  ASSERT_TRUE(host.wait_exit(id).has_value());
  auto events = host.events_for(id);
  std::vector<std::string> pieces;
  for (const auto& e : events)
    if (e.name == "pty-output") pieces.push_back(e.payload["data"]);
  EXPECT_EQ(host.output_of(id), "\xE2\x82\xAC|\xEF\xBF\xBD|\r\n");
  // Nothing of the euro sign went out before its last byte came.
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.front().substr(0, 3), "\xE2\x82\xAC");
}

TEST_F(PtyTest, SizeHasAFloorAndResizeReachesTheChild) {
  std::string id = spawn("/bin/bash", {"-c", "stty size; read a; stty size; read b; stty size"}, 0, 0);
  ASSERT_TRUE(host.wait_output(id, "4 30\r\n"));
  ASSERT_TRUE(pty_resize(state, id, 132, 43).has_value());
  ASSERT_TRUE(pty_write(state, {id, "\n"}).has_value());
  ASSERT_TRUE(host.wait_output(id, "43 132\r\n"));
  ASSERT_TRUE(pty_resize(state, id, 10, 2).has_value());
  ASSERT_TRUE(pty_write(state, {id, "\n"}).has_value());
  auto exit = host.wait_exit(id);
  ASSERT_TRUE(exit.has_value());
  std::string out = host.output_of(id);
  EXPECT_NE(out.find("43 132\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 6), "4 30\r\n") << out;
  // Ended sessions are gone for writes and resizes.
  EXPECT_EQ(pty_write(state, {id, "x"}).error(), "PTY session not found: " + id);
  EXPECT_EQ(pty_resize(state, id, 80, 24).error(), "PTY session not found: " + id);
}

TEST_F(PtyTest, EnvironmentCarriesTerminalVariablesOverThePanesOwn) {
  PtySpawnOptions o;
  o.shell = "/bin/dash";
  o.args = {"-c", "echo \"[$TERM][$COLORTERM][$PANE_VAR][${QUELMARIS_BYOK_API_KEY-unset}]\""};
  o.cols = 80;
  o.rows = 24;
  o.env = {{"TERM", "dumb"}, {"COLORTERM", "no"}, {"PANE_VAR", "from pane"}, {"BAD=NAME", "x"}};
  auto id = pty_spawn(host, state, o, no_key);
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_TRUE(host.wait_exit(*id).has_value());
  EXPECT_EQ(host.output_of(*id), "[xterm-256color][truecolor][from pane][unset]\r\n");
}

TEST_F(PtyTest, AgentPaneGetsTheStoredKeyOrFailsWithTheStoresMessage) {
  PtySpawnOptions o;
  o.shell = "/bin/dash";
  o.args = {"-c", "echo \"key=$QUELMARIS_BYOK_API_KEY\""};
  o.cols = 80;
  o.rows = 24;
  o.text_byok_agent = true;

  auto refused = pty_spawn(host, state, o, no_key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Save a text BYOK key in Settings before starting this agent");
  EXPECT_EQ(session_count(), 0u);
  EXPECT_TRUE(host.events().empty());

  auto id = pty_spawn(host, state, o, [] { return Result<std::string>("sk-test-123"); });
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_TRUE(host.wait_exit(*id).has_value());
  EXPECT_EQ(host.output_of(*id), "key=sk-test-123\r\n");
}

TEST_F(PtyTest, ProgramThatCannotStartIsReportedAndLeavesNothing) {
  const auto fds = open_fd_count();
  struct Case {
    std::string program;
    std::string message;
  } cases[] = {
      {"/no/such/program", "Failed to spawn shell: No such file or directory (os error 2)"},
      {"no-such-program-anywhere", "Failed to spawn shell: No such file or directory (os error 2)"},
      {env.root().string(), "Failed to spawn shell: Permission denied (os error 13)"},  // a folder
  };
  for (const auto& c : cases) {
    PtySpawnOptions o;
    o.shell = c.program;
    o.cols = 80;
    o.rows = 24;
    auto r = pty_spawn(host, state, o, no_key);
    ASSERT_FALSE(r.has_value()) << c.program;
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_EQ(session_count(), 0u);
  EXPECT_TRUE(host.events().empty());
  EXPECT_EQ(open_fd_count(), fds);
}

// Whatever this process has open, ignores or blocks is none of the child's business: a stray
// descriptor would keep files and terminals alive, an ignored SIGPIPE breaks pipelines.
TEST_F(PtyTest, ChildStartsWithCleanDescriptorsAndSignals) {
  const int stray = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(stray, 3);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  std::string fds = spawn("/bin/dash", {"-c", "exec ls /proc/self/fd"});
  std::string sigs = spawn("/bin/dash", {"-c", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ::close(stray);
  ASSERT_TRUE(host.wait_exit(fds).has_value());
  ASSERT_TRUE(host.wait_exit(sigs).has_value());
  // ls's own listing of the folder is the 3.
  EXPECT_EQ(host.output_of(fds), "0  1  2  3\r\n");
  EXPECT_EQ(host.output_of(sigs), "SigBlk:\t0000000000000000\r\nSigIgn:\t0000000000000000\r\n");
}

TEST_F(PtyTest, StartFolderRule) {
  namespace fs = std::filesystem;
  const fs::path home = env.home();
  const fs::path project = env.root() / "project";
  fs::create_directories(project / "sub");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(project);
  struct Case {
    std::optional<std::string> cwd;
    fs::path expected;
  } cases[] = {
      {std::nullopt, home},
      {"", home},
      {"  .  ", home},
      {"sub", project / "sub"},
      {project.string() + "/sub/..", project},
      {"missing-folder", home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd.value_or("<none>"));
    auto id = pty_spawn(host, state, printing_its_folder(c.cwd), no_key);
    ASSERT_TRUE(id.has_value()) << id.error();
    ASSERT_TRUE(host.wait_exit(*id).has_value());
    EXPECT_EQ(host.output_of(*id), fs::canonical(c.expected).string() + "\r\n");
  }
  fs::current_path(old_cwd);
}

// A pane that asks for its folder starts nowhere else: a folder that is gone, or a file, refuses
// the start with the listing's own words and leaves no session, while the folder is never read.
TEST_F(PtyTest, RequiredStartFolderRefusesWhatTheShellCouldNotEnter) {
  namespace fs = std::filesystem;
  const fs::path project = env.root() / "project";
  fs::create_directories(project);
  std::ofstream(env.root() / "plain-file") << "x";
  struct Case {
    std::string cwd;
    std::string error;  // empty: starts in cwd
  } cases[] = {
      {project.string(), ""},
      {(project / "gone" / "deeper").string(),
       "Path does not exist: " + (project / "gone" / "deeper").string() + " (nearest existing folder: '" +
           project.string() + "' -- check the remaining path for typos or extra spaces)"},
      {(env.root() / "plain-file").string(), "Not a directory: " + (env.root() / "plain-file").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    auto id = pty_spawn(host, state, printing_its_folder(c.cwd, true), no_key);
    if (!c.error.empty()) {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error(), c.error);
      continue;
    }
    ASSERT_TRUE(id.has_value()) << id.error();
    ASSERT_TRUE(host.wait_exit(*id).has_value());
    EXPECT_EQ(host.output_of(*id), fs::canonical(c.cwd).string() + "\r\n");
  }
  EXPECT_TRUE(state.sessions->sessions.empty());
}

// Permission bits bind only an unprivileged user, so the check runs in a child that becomes one
// (nobody, when the test runs as root). A folder that may be entered but not listed is one the
// shell starts in; one that may not be entered is refused.
TEST(PtyStartFolder, EnteringIsWhatCountsNotListing) {
  namespace fs = std::filesystem;
  TempEnv env;
  struct Case {
    const char* name;
    fs::perms mode;
    bool listable;
    std::string error;
  } cases[] = {
      {"open", fs::perms::all, true, ""},
      {"enter-only", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, false, ""},
      {"closed", fs::perms::owner_all, false, "Cannot enter the folder: Permission denied (os error 13)"},
  };
  fs::permissions(env.root(), fs::perms::all);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = env.root() / c.name;
    fs::create_directories(folder);
    fs::permissions(folder, c.mode);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(out[0]);
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
      const int listed_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const bool listed = listed_fd >= 0;
      if (listed) ::close(listed_fd);
      auto checked = check_start_folder(folder.string());
      std::string report = std::string(listed ? "listable" : "unlistable") + "|" + (checked ? "" : checked.error());
      (void)!::write(out[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not become unprivileged";
    EXPECT_EQ(report, std::string(c.listable ? "listable" : "unlistable") + "|" + c.error);
    fs::permissions(folder, fs::perms::all);
  }
}

// What ending a session would end besides its shell: the job in the terminal's foreground, or the
// session's own program where that is no shell; a program that sets its title ("npm run dev") by
// the program's own word. An idle shell, whatever it ran before, is nothing to ask about.
TEST_F(PtyTest, ForegroundProgramIsWhatAKillWouldEndBesidesTheShell) {
  auto start = [&](const std::string& program, std::vector<std::string> args, const std::string& title) {
    PtySpawnOptions o;
    o.shell = program;
    o.args = std::move(args);
    o.title = title;
    o.cols = 80;
    o.rows = 24;
    auto id = pty_spawn(host, state, o, no_key);
    EXPECT_TRUE(id.has_value()) << id.error();
    return id.value_or("");
  };
  auto settles_to = [&](const std::string& id, std::optional<std::string> expected) {
    std::optional<std::string> seen;
    for (int i = 0; i < 300; ++i) {
      seen = pty_foreground_program(state, id);
      if (seen == expected) break;
      std::this_thread::sleep_for(10ms);
    }
    return seen;
  };
  const std::string shell = start("/bin/bash", {}, "Git / Shell");
  const std::string dev = start("/bin/dash", {}, "Dev Server");
  const std::string program = start("/bin/sleep", {"30"}, "Logs");
  EXPECT_EQ(settles_to(shell, std::nullopt), std::nullopt);
  EXPECT_EQ(settles_to(program, "sleep"), "sleep");

  struct Step {
    std::string typed;
    std::optional<std::string> shell, dev;
  } steps[] = {
      {"", std::nullopt, std::nullopt},
      {"cat\n", "cat", std::nullopt},
      {"\x03", std::nullopt, std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.typed);
    if (!step.typed.empty()) {
      ASSERT_TRUE(pty_write(state, {shell, step.typed}).has_value());
    }
    EXPECT_EQ(settles_to(shell, step.shell), step.shell);
    EXPECT_EQ(settles_to(dev, step.dev), step.dev);
  }
  // A job that names itself the way npm does, in the job-control shell of the dev pane.
  ASSERT_TRUE(pty_write(state, {dev, "set -m; sh -c 'printf \"npm run dev\" > /proc/$$/comm; read x'\n"}).has_value());
  EXPECT_EQ(settles_to(dev, "npm"), "npm");

  auto running = pty_running_programs(state);
  std::sort(running.begin(), running.end(), [](const auto& a, const auto& b) { return a.title < b.title; });
  EXPECT_EQ(running_programs_text(running), "npm in Dev Server, sleep in Logs");
  EXPECT_EQ(running_programs_text({{"x", "vim", ""}}), "vim in a terminal");
  pty_kill(state, program);
  EXPECT_EQ(pty_foreground_program(state, program), std::nullopt);
  EXPECT_EQ(pty_foreground_program(state, "no-such-session"), std::nullopt);
}

// What an interactive shell made of a line typed into it, as a deck pane types its start line:
// the folder the shell reports and whether a "pwned" file turned up anywhere under the test root.
struct TypedOutcome {
  std::string where;
  bool pwned = false;
};

TypedOutcome type_into_shell(AppHost& host, AppState& state, const TempEnv& env, const std::string& shell,
                             const std::filesystem::path& folder, const std::string& line) {
  namespace fs = std::filesystem;
  const fs::path where = env.root() / "where";
  fs::remove(where);
  PtySpawnOptions o;
  o.shell = shell;
  o.cwd = folder.string();
  o.env = {{"QD_WHERE", where.string()}};
  o.cols = 80;
  o.rows = 24;
  auto id = pty_spawn(host, state, o, ByokKeyLookup{});
  EXPECT_TRUE(id.has_value()) << id.error();
  if (!id) return {};
  EXPECT_TRUE(pty_write(state, {*id, line + "pwd -P > \"$QD_WHERE\"\n"}).has_value());
  TypedOutcome out;
  for (int i = 0; i < 500 && out.where.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(where, std::ios::binary);
    out.where.assign(std::istreambuf_iterator<char>(in), {});
  }
  pty_kill(state, *id);
  for (const auto& entry : fs::recursive_directory_iterator(env.root()))
    if (entry.path().filename() == "pwned") {
      out.pwned = true;
      fs::remove(entry.path());
    }
  return out;
}

// A folder name is never typed: the shell starts in the folder, so nothing in its name reaches
// the shell's line editor or the terminal's line discipline, which act on control characters
// (Ctrl-U erases what was typed before it, a line feed ends the line) whatever the quoting.
TEST_F(PtyTest, FolderNameReachesNoShellAsInput) {
  namespace fs = std::filesystem;
  const std::string names[] = {
      "proj\x15touch pwned #",
      "line\ntouch pwned",
      "esc\x1b[31m del\x7f int\x03 tab\there",
      "q'\"$(touch pwned)`touch pwned`;touch pwned",
  };
  for (const char* shell : {"/bin/bash", "/bin/dash"}) {
    for (const auto& name : names) {
      SCOPED_TRACE(std::string(shell) + " in " + name);
      const fs::path folder = env.root() / "projects" / name;
      fs::create_directories(folder);
      // The pane's start line: its command alone.
      const TypedOutcome typed = type_into_shell(host, state, env, shell, folder, "");
      EXPECT_EQ(typed.where, fs::canonical(folder).string() + "\n");
      EXPECT_FALSE(typed.pwned);
    }
    // The check sees an injection: the first folder typed into a quoted cd line runs its command.
    SCOPED_TRACE(std::string(shell) + " typing the folder");
    const fs::path folder = env.root() / "projects" / names[0];
    EXPECT_TRUE(type_into_shell(host, state, env, shell, folder, "cd -- '" + folder.string() + "'\n").pwned);
  }
}

// Folders are the real bytes of their names, not their text: a home folder, or the target of a
// link given as cwd, whose name is not valid UTF-8 is where the shell starts.
TEST_F(PtyTest, StartFoldersWhoseNamesAreNotUtf8) {
  namespace fs = std::filesystem;
  const fs::path home = env.root() / "home-\xff";
  const fs::path other = env.root() / "project-\xfe\xc3";
  fs::create_directories(home);
  fs::create_directories(other);
  fs::create_symlink(other, env.root() / "project-link");
  env.set("HOME", home.string());
  struct Case {
    std::optional<std::string> cwd;
    fs::path expected;
  } cases[] = {
      {std::nullopt, home},
      {"missing-folder", home},
      {(env.root() / "project-link").string(), other},
  };
  const fs::path record = env.root() / "pwd";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd.value_or("<none>"));
    fs::remove(record);
    PtySpawnOptions o;
    o.shell = "/bin/dash";
    o.args = {"-c", "pwd -P > \"$0\"", record.string()};
    o.cwd = c.cwd;
    o.cols = 80;
    o.rows = 24;
    auto id = pty_spawn(host, state, o, no_key);
    ASSERT_TRUE(id.has_value()) << id.error();
    ASSERT_TRUE(host.wait_exit(*id).has_value());
    std::ifstream in(record, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), fs::canonical(c.expected).string() + "\n") << host.output_of(*id);
  }
}

TEST_F(PtyTest, KillEndsTheWholeProcessGroup) {
  for_each_group_signal_path([&] {
    // Background jobs of a non-interactive shell stay in its process group.
    std::string id = spawn("/bin/bash", {"-c", "sleep 1000 & echo $!; sleep 1000 & echo $!; echo ready; wait"});
    ASSERT_TRUE(host.wait_output(id, "ready"));
    auto pids = numbers_in(host.output_of(id));
    ASSERT_EQ(pids.size(), 2u);
    for (pid_t p : pids) ASSERT_TRUE(process_alive(p));
    pty_kill(state, id);
    EXPECT_EQ(session_count(), 0u);
    auto exit = host.wait_exit(id, 5s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ((*exit)["code"], 128 + SIGHUP);
    for (pid_t p : pids) EXPECT_TRUE(wait_gone(p, 2s)) << p;
    EXPECT_EQ(host.count("pty-exit", id), 1u);
    EXPECT_EQ(pty_write(state, {id, "x"}).error(), "PTY session not found: " + id);
    pty_kill(state, id);  // unknown now: still fine
    pty_kill(state, "not-a-session");
  });
}

TEST_F(PtyTest, KillEscalatesWhenTheGroupIgnoresHangup) {
  for_each_group_signal_path([&] {
    std::string id = spawn("/bin/bash", {"-c", "trap '' HUP; sleep 1000 & echo $!; echo ready; wait"});
    ASSERT_TRUE(host.wait_output(id, "ready"));
    auto pids = numbers_in(host.output_of(id));
    ASSERT_EQ(pids.size(), 1u);
    const auto start = std::chrono::steady_clock::now();
    pty_kill(state, id);
    auto exit = host.wait_exit(id, 5s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ((*exit)["code"], 128 + SIGKILL);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);  // the hang-up had its grace period
    EXPECT_TRUE(wait_gone(pids[0], 2s));
  });
}

TEST_F(PtyTest, ManySessionsLeakNoDescriptorOrThread) {
  const auto fds = open_fd_count();
  const auto threads = thread_count();
  for (int i = 0; i < 50; ++i) {
    const bool kill = i % 2 == 0;
    std::string id = spawn(i % 3 ? "/bin/dash" : "/bin/bash", {"-c", kill ? "echo up; sleep 100" : "echo up"});
    if (kill) {
      ASSERT_TRUE(host.wait_output(id, "up"));
      pty_kill(state, id);
    }
    ASSERT_TRUE(host.wait_exit(id).has_value()) << i;
  }
  EXPECT_EQ(session_count(), 0u);
  {
    std::unique_lock lock(state.sessions->threads_mutex);
    state.sessions->threads_cv.wait_for(lock, 5s, [&] { return state.sessions->live_threads == 0; });
    EXPECT_EQ(state.sessions->live_threads, 0u);
  }
  // A detached thread is counted off just before it ends, and lets go of its session's terminal as
  // it ends; give the last ones a moment to go. The thread count alone cannot say they went: an
  // earlier test's thread ending meanwhile makes up for one of these still running.
  for (int i = 0; i < 100 && (thread_count() > threads || open_fd_count() > fds); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(open_fd_count(), fds);
}

// A flood against a page that takes its events slowly: output waits in the kernel (the child
// blocks on write), not in memory, and nothing is lost or reordered.
TEST_F(PtyTest, FloodStaysWithinTheBoundAndArrivesWhole) {
  // About 4 MB/s for the page in whole events, well below what the child produces.
  host.set_ack_delay(64ms);
  std::string expected;
  for (int i = 1; i <= 1000000; ++i) expected += std::to_string(i) + "\n";
  std::string id = spawn("/bin/dash", {"-c", "seq 1 1000000"});
  auto exit = host.wait_exit(id, 40s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ((*exit)["code"], 0);
  const std::string out = host.output_of(id);
  EXPECT_EQ(out.size(), crlf(expected).size());
  EXPECT_TRUE(out == crlf(expected));
  EXPECT_LE(host.max_unacked_events(), kPtyMaxEventsInFlight);
  EXPECT_LE(host.max_unacked_bytes(), kPtyMaxEventsInFlight * kPtyMaxEventBytes);
  EXPECT_EQ(host.max_unacked_events(), kPtyMaxEventsInFlight);  // the bound was actually reached
  // Reads were merged: far fewer events than the few-KiB reads a terminal gives.
  const auto outputs = host.count("pty-output", id);
  EXPECT_GT(out.size() / outputs, 16u * 1024) << outputs << " events";
  // While the page was busy the reader filled each next event: most of them are whole, and
  // whole is 256 KiB, the size the page's terminal draws well at, four of which are what a pane
  // lets its emulator queue.
  std::vector<std::size_t> sizes;
  for (const auto& e : host.events_for(id))
    if (e.name == "pty-output") sizes.push_back(e.payload["data"].get<std::string>().size());
  std::sort(sizes.begin(), sizes.end());
  ASSERT_FALSE(sizes.empty());
  EXPECT_GE(sizes[sizes.size() / 2], 256u * 1024) << sizes.size() << " events";
  EXPECT_LE(sizes.back(), kPtyMaxEventBytes);
}

TEST_F(PtyTest, EndlessOutputIsBoundedAndCanBeEnded) {
  host.set_ack_delay(2ms);
  std::string id = spawn("/bin/dash", {"-c", "exec yes"});
  std::this_thread::sleep_for(1s);
  pty_kill(state, id);
  ASSERT_TRUE(host.wait_exit(id, 5s).has_value());
  EXPECT_LE(host.max_unacked_bytes(), kPtyMaxEventsInFlight * kPtyMaxEventBytes);
  const std::string out = host.output_of(id);
  ASSERT_GT(out.size(), 100000u);
  // Every piece continues the stream where the last one stopped.
  for (std::size_t i = 0; i + 3 <= out.size(); i += 3) ASSERT_EQ(out.compare(i, 3, "y\r\n"), 0) << "at " << i;
  EXPECT_EQ(host.count("pty-exit", id), 1u);
}

// A child that does not read its input holds up its own writer only, and holds no more input
// than the bound: a payload that does not fit is refused at once and whole. What waits is
// answered once the session is gone.
TEST_F(PtyTest, StuckWriterHoldsUpNoOtherSessionAndIsBounded) {
  std::string stuck = spawn("/bin/bash", {"-c", "stty raw -echo; echo ready; sleep 100"});
  std::string other = spawn("/bin/bash", {"-c", "stty raw -echo; head -c 5 | od -An -c; sleep 100"});
  ASSERT_TRUE(host.wait_output(stuck, "ready"));
  std::this_thread::sleep_for(200ms);  // let the second one reach head

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> answers;
  auto record = [&](Result<void> r) {
    std::lock_guard lock(m);
    answers.push_back(r ? "ok" : r.error());
    cv.notify_all();
  };
  const std::size_t big = 4 << 20;
  pty_write(state, {stuck, std::string(big, 'x')}, record);
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pty_resize(state, other, 100, 30).has_value());
  ASSERT_TRUE(pty_write(state, {other, "hello"}).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_TRUE(host.wait_output(other, "h   e   l   l   o"));

  const std::string full = "Failed to write to PTY: No buffer space available (os error 105)";
  EXPECT_EQ(pty_write(state, {stuck, std::string(kPtyMaxQueuedWriteBytes - big + 1, 'y')}).error(), full);
  ASSERT_TRUE(pty_write(state, {other, "z"}).has_value());  // a full queue is that session's alone
  for (std::size_t i = 1; i < kPtyMaxQueuedWrites; ++i) pty_write(state, {stuck, "k"}, record);
  EXPECT_EQ(pty_write(state, {stuck, "k"}).error(), full);
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(answers.empty());
  }

  pty_kill(state, stuck);
  std::unique_lock lock(m);
  cv.wait_for(lock, 5s, [&] { return answers.size() >= kPtyMaxQueuedWrites; });
  ASSERT_EQ(answers.size(), kPtyMaxQueuedWrites);
  for (const auto& a : answers) ASSERT_EQ(a, "PTY session not found: " + stuck);
}

// A paste waits for a child that stops reading for a while, however long: nothing of it is cut
// off, and it is answered once the last byte is in. The pause is well beyond the couple of
// seconds any stall rule would allow, since the terminal may take a few more bytes now and then
// on its own.
TEST_F(PtyTest, PasteWaitsOutAChildThatPauses) {
  const auto first = env.root() / "first", second = env.root() / "second";
  std::string id = spawn("/bin/bash", {"-c", "stty raw -echo; echo ready; head -c 1048576 > " + first.string() +
                                                 "; sleep 5; head -c 2097152 > " + second.string() + "; echo done"});
  ASSERT_TRUE(host.wait_output(id, "ready"));
  std::string paste;
  for (int i = 0; paste.size() < (3u << 20); ++i) paste += std::to_string(i) + " pasted line\n";
  paste.resize(3u << 20);
  auto written = pty_write(state, {id, paste});
  ASSERT_TRUE(written.has_value()) << written.error();
  ASSERT_TRUE(host.wait_output(id, "done"));
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string got = read(first) + read(second);
  EXPECT_EQ(got.size(), paste.size());
  EXPECT_TRUE(got == paste);
}

// Input that finds nothing waiting ahead of it goes into the terminal on the caller's own thread
// and is answered before the call returns, so a keystroke never waits for the writer thread to
// wake; input behind a paste the child has not read yet waits its turn, and the child gets both
// whole and in order.
TEST_F(PtyTest, InputWithNothingAheadGoesInAtOnceAndInputBehindWaitsItsTurn) {
  const auto file = env.root() / "got";
  std::string paste;
  for (int i = 0; paste.size() < (1u << 20); ++i) paste += std::to_string(i) + " pasted line\n";
  paste.resize(1u << 20);
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> inputs;
    bool answered_at_once;  // every input answered, on this thread, before pty_write returned
    std::string expected;   // in the output, or in `file` when the output says "done"
  } cases[] = {
      {"a key to an idle session", "stty raw -echo; echo ready; head -c 5 | od -An -c; sleep 100", {"hello"}, true,
       "h   e   l   l   o"},
      {"a key behind a paste the child has not read",
       "stty raw -echo; echo ready; sleep 1; head -c " + std::to_string(paste.size() + 3) + " > '" + file.string() +
           "'; echo done; sleep 100",
       {paste, "END"}, false, paste + "END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = spawn("/bin/bash", {"-c", c.script});
    ASSERT_TRUE(host.wait_output(id, "ready"));
    std::this_thread::sleep_for(200ms);  // let the child reach its read
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::thread::id>> answers;
    for (const auto& input : c.inputs)
      pty_write(state, {id, input}, [&, input](Result<void> r) {
        std::lock_guard lock(m);
        answers.emplace_back((r ? "ok " : r.error() + " ") + std::to_string(input.size()), std::this_thread::get_id());
        cv.notify_all();
      });
    {
      std::lock_guard lock(m);
      if (c.answered_at_once) {
        ASSERT_EQ(answers.size(), c.inputs.size());
        for (const auto& [answer, thread] : answers) EXPECT_EQ(thread, std::this_thread::get_id()) << answer;
      } else {
        EXPECT_TRUE(answers.empty());
      }
    }
    {
      std::unique_lock lock(m);
      cv.wait_for(lock, 10s, [&] { return answers.size() == c.inputs.size(); });
      ASSERT_EQ(answers.size(), c.inputs.size());
      for (std::size_t i = 0; i < c.inputs.size(); ++i)
        EXPECT_EQ(answers[i].first, "ok " + std::to_string(c.inputs[i].size()));
    }
    if (c.answered_at_once) {
      EXPECT_TRUE(host.wait_output(id, c.expected));
    } else {
      ASSERT_TRUE(host.wait_output(id, "done"));
      std::ifstream in(file, std::ios::binary);
      const std::string got(std::istreambuf_iterator<char>(in), {});
      EXPECT_EQ(got.size(), c.expected.size());
      EXPECT_TRUE(got == c.expected);
    }
    pty_kill(state, id);
  }
}

// A background program that keeps the terminal open does not hold back the end of its session
// for more than the reader's idle second; exit handling cuts such a reader off too.
TEST_F(PtyTest, BackgroundHolderDelaysExitByAtMostASecond) {
  const auto start = std::chrono::steady_clock::now();
  // Ignoring SIGHUP, the sleep survives its shell's end and keeps the terminal.
  std::string id = spawn("/bin/bash", {"-c", "trap '' HUP; sleep 30 & echo $!"});
  auto exit = host.wait_exit(id, 5s);
  ASSERT_TRUE(exit.has_value());
  auto pids = numbers_in(host.output_of(id));
  ASSERT_EQ(pids.size(), 1u);
  struct Reap {
    pid_t pid;
    ~Reap() { ::kill(pid, SIGKILL); }
  } reap{pids[0]};
  EXPECT_EQ((*exit)["code"], 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1800ms);
  EXPECT_TRUE(process_alive(pids[0]));
  {
    // The exit watcher sends the exit just before it ends, so give it a moment on a busy machine.
    std::size_t live = 0;
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(state.sessions->threads_mutex);
        live = state.sessions->live_threads;
      }
      if (live <= 1) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(live, 1u);  // the reader, still on the terminal
  }
  const auto before_exit = std::chrono::steady_clock::now();
  kill_all_sessions(state);
  EXPECT_LT(std::chrono::steady_clock::now() - before_exit, 1s);
  std::lock_guard lock(state.sessions->threads_mutex);
  EXPECT_EQ(state.sessions->live_threads, 0u);
}

TEST_F(PtyTest, ExitHandlingEndsEverySession) {
  for_each_group_signal_path([&] {
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(spawn("/bin/bash", {"-c", "echo up; sleep 1000"}));
    for (const auto& id : ids) ASSERT_TRUE(host.wait_output(id, "up"));
    kill_all_sessions(state);
    EXPECT_EQ(session_count(), 0u);
    for (const auto& id : ids) {
      auto exit = host.wait_exit(id, 1s);
      ASSERT_TRUE(exit.has_value());
      EXPECT_EQ(host.count("pty-exit", id), 1u);
    }
    std::lock_guard lock(state.sessions->threads_mutex);
    EXPECT_EQ(state.sessions->live_threads, 0u);
  }, [&] { state.sessions = std::make_shared<SessionRegistry>(); });
}

}  // namespace
}  // namespace qd::test
