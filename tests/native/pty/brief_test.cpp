#include "pty/brief.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pty_fixture.hpp"

namespace qd::test {
namespace {

using namespace std::chrono_literals;
using pty_detail::agent_runs_under;

const char* kNotRunning = "The Main Agent is not running. Start it successfully before sending a creative brief";

TEST(BriefListing, FamilyWalk) {
  struct Case {
    const char* what;
    std::string listing;
    bool found;
  } cases[] = {
      {"child", "  10     1 /bin/bash\n  11    10 python3 /opt/x/main_agent.py\n", true},
      {"root itself is never tested", "  10     1 python3 main_agent.py\n", false},
      {"grandchild listed before its parent",
       "  12    11 node /usr/lib/quelmaris/agent.js\r\n  11    10 sh wrapper.sh\r\n", true},
      {"other terminal", "  20     1 bash\n  21    20 quelmaris-agent\n  11    10 vim\n", false},
      {"junk lines are skipped", "PID PPID CMD\nx y z\n\n  11    10 quelmaris --v4\n", true},
      {"login is no agent", "  11    10 quelmaris login\n", false},
      {"capital spelling", "  11    10 Quelmaris-agent v4\n", false},
      {"capital spelling, agent script", "  11    10 Quelmaris /a/main_agent.py\n", true},
      {"numbers too large", "  4294967296    10 quelmaris agent\n", false},
      {"no children", "  10     1 bash\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_runs_under(c.listing, 10), c.found) << c.what;
}

// Each pass can reach one level further when children are listed before their parents; the walk
// stops after 16 passes.
TEST(BriefListing, AtMostSixteenPasses) {
  auto chain = [](int agent_depth) {
    std::string listing;
    for (int pid = agent_depth + 1; pid >= 2; --pid)
      listing += std::to_string(pid) + " " + std::to_string(pid - 1) + " " +
                 (pid == agent_depth + 1 ? "quelmaris agent" : "sh") + "\n";
    return listing;
  };
  EXPECT_TRUE(agent_runs_under(chain(16), 1));
  EXPECT_FALSE(agent_runs_under(chain(17), 1));
}

class BriefTest : public PtyTest {
 protected:
  // A session whose shell runs a program under argv[0] `name` (as ps shows it) and reports once
  // that program is in place.
  std::string session_running(const std::string& name) {
    std::string id = spawn("/bin/bash", {"-c", "(exec -a \"" + name + "\" sleep 100) & pid=$!; "
                                               "until grep -qa \"" + name + "\" /proc/$pid/cmdline 2>/dev/null; "
                                               "do sleep 0.02; done; echo ready; wait"});
    EXPECT_TRUE(host.wait_output(id, "ready")) << name;
    return id;
  }
};

TEST_F(BriefTest, ChecksTheRunningProgramBeforeWriting) {
  struct Case {
    const char* command_line;
    bool accepted;
  } cases[] = {
      {"python3 /any/where/main_agent.py", true},
      {"node /usr/lib/quelmaris-agent/cli.js", true},
      {"quelmaris-runtime --mode v4", true},
      {"quelmaris login", false},
      {"Quelmaris-agent v4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command_line);
    std::string id = session_running(c.command_line);
    auto r = pty_write_agent(state, {id, "brief"});
    if (c.accepted) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), kNotRunning);
    }
    pty_kill(state, id);
  }
}

TEST_F(BriefTest, AgentTwoLevelsDownGetsTheBriefByteForByte) {
  namespace fs = std::filesystem;
  const fs::path dir = env.root();
  const fs::path out = dir / "received";
  {
    std::ofstream w(dir / "wrapper.sh");
    w << "#!/bin/bash\n\"$@\"\necho wrapper done\n";
    std::ofstream a(dir / "main_agent.py");
    a << "#!/bin/bash\ncat > \"$1\"\n";
  }
  fs::permissions(dir / "wrapper.sh", fs::perms::owner_all);
  fs::permissions(dir / "main_agent.py", fs::perms::owner_all);
  // Raw mode, so the terminal hands the agent exactly what was written.
  std::string agent = spawn("/bin/bash", {"-c", "stty raw -echo; echo ready; " + (dir / "wrapper.sh").string() + " " +
                                                    (dir / "main_agent.py").string() + " " + out.string() + "; :"});
  std::string plain = spawn("/bin/bash", {"-c", "sleep 100 & sleep 100 & echo ready; wait"});
  ASSERT_TRUE(host.wait_output(agent, "ready"));
  ASSERT_TRUE(host.wait_output(plain, "ready"));

  const std::string brief = "### Brief\nline two\r\n\ttabs and \xC3\xBCml\xC3\xA4uts\n<<END>>\n";
  Result<void> sent = fail("not tried");
  for (int i = 0; i < 100 && !sent; ++i) {
    sent = pty_write_agent(state, {agent, brief});
    if (!sent) std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(sent.has_value()) << sent.error();
  std::string got;
  for (int i = 0; i < 200 && got != brief; ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream in(out, std::ios::binary);
    got.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(got, brief);

  // An agent in another terminal does not count for this one; nothing is written here.
  auto refused = pty_write_agent(state, {plain, "rm -rf /\n"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kNotRunning);
  EXPECT_EQ(host.output_of(plain).find("rm -rf"), std::string::npos);
}

TEST_F(BriefTest, RefusalsBeforeAnyWrite) {
  // The pane's own program is the shell; it is never the agent, even when named like one.
  std::string lone = spawn("/bin/bash", {"-c", "echo ready; exec -a main_agent.py sleep 100"});
  ASSERT_TRUE(host.wait_output(lone, "ready"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pty_write_agent(state, {lone, "x"}).error(), kNotRunning);

  EXPECT_EQ(pty_write_agent(state, {"no-such-session", "x"}).error(), "The Main Agent terminal is closed");

  std::string agent = session_running("python3 main_agent.py");
  ASSERT_TRUE(pty_write_agent(state, {agent, ""}).has_value());
  // Without ps there is no way to tell, so nothing is sent.
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", env.root().string().c_str(), 1);
  auto r = pty_write_agent(state, {agent, "x"});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Could not verify the running Main Agent; no brief was sent");
}

// ps runs under the supervisor: in a run folder of the runtime area as its temporary folder,
// which is gone once the check is done, and only while the runtime area can be used.
TEST_F(BriefTest, TheProcessListingComesFromTheCheckedRunner) {
  namespace fs = std::filesystem;
  std::string real_ps;
  for (const char* dir : {"/usr/bin", "/bin"})
    if (fs::exists(fs::path(dir) / "ps")) real_ps = (fs::path(dir) / "ps").string();
  ASSERT_FALSE(real_ps.empty());
  const fs::path bin = env.root() / "bin";
  const fs::path seen = env.root() / "ps-tmpdir";
  fs::create_directories(bin);
  {
    std::ofstream ps(bin / "ps");
    ps << "#!/bin/sh\nprintf '%s' \"$TMPDIR\" > '" << seen.string() << "'\nexec " << real_ps << " \"$@\"\n";
  }
  fs::permissions(bin / "ps", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  env.set("PATH", bin.string() + ":" + (old_path ? old_path : ""));

  std::string agent = session_running("python3 main_agent.py");
  auto sent = pty_write_agent(state, {agent, ""});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  std::ifstream in(seen);
  const std::string tmpdir((std::istreambuf_iterator<char>(in)), {});
  const fs::path runs = fs::weakly_canonical(env.root() / "runtime") / "runs";
  // The work folder of a run of its own, beside that run's lease.
  EXPECT_EQ(fs::path(tmpdir).parent_path().parent_path(), runs) << tmpdir;
  EXPECT_TRUE(fs::path(tmpdir).parent_path().filename().string().starts_with("process-")) << tmpdir;
  EXPECT_FALSE(fs::exists(tmpdir)) << "the run folder outlived the check";

  // No usable runtime area, no supervised ps, no brief.
  env.set("QUELMARIS_DRELVAUNT_RUNTIME_ROOT", "relative/runtime");
  auto refused = pty_write_agent(state, {agent, "x"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Could not verify the running Main Agent; no brief was sent");
}

}  // namespace
}  // namespace qd::test
