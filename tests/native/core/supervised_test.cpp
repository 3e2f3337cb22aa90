#include "core/supervised.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/run_allocations.hpp"
#include "support/files.hpp"
#include "support/ports.hpp"
#include "support/temp_env.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using namespace std::chrono_literals;

const std::string disk_kill = "Drelvaunt terminated the subprocess to protect local disk capacity: ";

ProcessCommand shell(const std::string& script) { return ProcessCommand{"sh", {"-c", script}, std::nullopt, {}}; }

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool process_ended(pid_t pid) {
  std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(") ");
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return process_ended(pid);
}

class Supervised : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work());
  }
  fs::path runs() const { return env_.root() / "runtime/runs"; }
  fs::path work() const { return env_.root() / "work"; }
  bool runs_empty() const { return !fs::exists(runs()) || fs::is_empty(runs()); }

  test::TempEnv env_;
};

TEST_F(Supervised, OutputStatusAndDecoding) {
  struct Case {
    std::string script;
    bool success;
    std::string output;
  } cases[] = {
      {"printf out; printf err >&2", true, "outerr"},
      {"printf 'only errors' >&2; exit 3", false, "only errors"},
      {"printf 'a\\377b\\342\\202c'", true, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"},
      {"printf 'ok \\342\\202\\254'", true, "ok \xE2\x82\xAC"},
      {"printf before; kill -9 $$", false, "before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run_supervised(shell(c.script), 10);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->success, c.success);
    EXPECT_EQ(r->output, c.output);
  }
  auto checked = run_checked(shell("printf 'only errors' >&2; exit 3"), 10);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "only errors");
  EXPECT_EQ(run_checked(shell("echo fine"), 10), "fine\n");
  EXPECT_TRUE(runs_empty());
}

TEST_F(Supervised, PrivateTempFoldersEnvironmentAndWorkingFolder) {
  auto cmd = shell("printf '%s|%s|%s|%s|%s|' \"$TMPDIR\" \"$TMP\" \"$TEMP\" \"$QD_SET\" \"${QD_GONE-unset}\"; pwd; "
                   "touch \"$TMPDIR/leftover\"");
  cmd.cwd = work();
  cmd.env["TMPDIR"] = "/caller/choice";
  cmd.env["QD_SET"] = "yes";
  cmd.env["QD_GONE"] = std::nullopt;
  env_.set("QD_GONE", "inherited");
  auto r = run_supervised(cmd, 10);
  ASSERT_TRUE(r) << r.error();
  std::string out = r->output;
  auto bar = out.find('|');
  ASSERT_NE(bar, std::string::npos);
  fs::path tmp = out.substr(0, bar);
  // The run's work folder, beside its lease: the child is never handed the folder that holds it.
  EXPECT_EQ(tmp.parent_path().parent_path(), fs::canonical(runs()));
  EXPECT_TRUE(tmp.parent_path().filename().string().starts_with("process-"));
  EXPECT_EQ(tmp.filename(), "work");
  std::string t = tmp.string();
  EXPECT_EQ(out, t + "|" + t + "|" + t + "|yes|unset|" + fs::canonical(work()).string() + "\n");
  EXPECT_FALSE(fs::exists(tmp));  // released with what the child left in it
  EXPECT_TRUE(runs_empty());
}

TEST_F(Supervised, ABareProgramNameIsLookedUpInTheChildsPath) {
  fs::path bin = env_.root() / "bin";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "qd-probe-tool");
    script << "#!/bin/sh\necho found \"$@\"\n";
  }
  fs::permissions(bin / "qd-probe-tool", fs::perms(0755));
  ProcessCommand cmd{"qd-probe-tool", {"--version"}, std::nullopt, {}};
  cmd.env["PATH"] = bin.string() + ":/usr/bin:/bin";
  EXPECT_EQ(run_checked(cmd, 10), "found --version\n");

  cmd.env.clear();  // not on this process's PATH
  auto missing = run_supervised(cmd, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to start process: " + os_error_text(ENOENT));

  ProcessCommand bad_cwd = shell("true");
  bad_cwd.cwd = env_.root() / "no-such-folder";
  auto r = run_supervised(bad_cwd, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to start process: " + os_error_text(ENOENT));
  EXPECT_TRUE(runs_empty());
}

TEST_F(Supervised, ChildStartsWithDefaultSignalsAndNoStrayDescriptors) {
  // This process: SIGPIPE ignored as in the application, SIGUSR1 blocked, a descriptor without
  // close-on-exec open.
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);

  // grep reads its own status directly; a shell would block every signal while it waits.
  auto r = run_checked(ProcessCommand{"grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}, std::nullopt, {}}, 10);
  auto fds = run_checked(shell("ls /proc/$$/fd; readlink /proc/$$/fd/0"), 10);

  ::close(stray);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ASSERT_TRUE(r) << r.error();
  std::istringstream lines(*r);
  std::string blocked, ignored;
  std::getline(lines, blocked);
  std::getline(lines, ignored);
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  ASSERT_TRUE(ignored.starts_with("SigIgn:\t")) << ignored;
  // Bit n-1 stands for signal n. glibc's spawn leaves its two internal real-time signals (32 and
  // 33) ignored; every standard signal, SIGPIPE first of all, must be at its default.
  const unsigned long long ignored_bits = std::stoull(ignored.substr(8), nullptr, 16);
  EXPECT_EQ(ignored_bits & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(ignored_bits & 0x7fffffffull, 0u) << ignored;
  ASSERT_TRUE(fds) << fds.error();
  EXPECT_EQ(*fds, "0\n1\n2\n/dev/null\n");
}

TEST_F(Supervised, TimeOutKillsTheWholeGroup) {
  fs::path pid_file = work() / "grandchild.pid";
  auto start = std::chrono::steady_clock::now();
  auto r = run_supervised(shell("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"), 1);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Timed out after 1s waiting for the process to finish. It has been terminated.");
  EXPECT_LT(took, 4s);
  pid_t grandchild = std::stoi(read_file(pid_file));
  EXPECT_TRUE(ends_within(grandchild, 2000ms));
  EXPECT_TRUE(runs_empty());

  start = std::chrono::steady_clock::now();
  r = run_supervised(shell("sleep 30"), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Timed out after 0s waiting for the process to finish. It has been terminated.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// A program that never started is a value of its own, with what stopped it, so a caller can
// word it without taking the sentence apart; every other failure has no such value.
TEST_F(Supervised, AStartFailureIsToldApartAsAValue) {
  ProcessCommand confined_without_bwrap = shell("true");
  confined_without_bwrap.program = "/bin/sh";
  confined_without_bwrap.env["PATH"] = (env_.root() / "empty-bin").string();
  confined_without_bwrap.confinement = Confinement{};
  ProcessCommand bad_cwd = shell("true");
  bad_cwd.cwd = env_.root() / "no-such-folder";
  struct Case {
    const char* name;
    ProcessCommand command;
    std::uint64_t limit;
    std::optional<std::string> start_reason;  // none: not a start failure
    std::string message;
  };
  const std::string enoent = os_error_text(ENOENT);
  const Case cases[] = {
      {"no such program", ProcessCommand{"qd-no-such-program", {}, std::nullopt, {}}, 10, enoent,
       "Failed to start process: " + enoent},
      {"no such working folder", bad_cwd, 10, enoent, "Failed to start process: " + enoent},
      {"confined without bubblewrap", confined_without_bwrap, 10, "bubblewrap (bwrap): " + enoent,
       "Failed to start process: bubblewrap (bwrap): " + enoent},
      {"started, then out of time", shell("sleep 30"), 0, std::nullopt,
       "Timed out after 0s waiting for the process to finish. It has been terminated."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = supervise(c.command, c.limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    ASSERT_EQ(r.error().start.has_value(), c.start_reason.has_value());
    if (c.start_reason) {
      EXPECT_EQ(r.error().start->reason, *c.start_reason);
    }
    EXPECT_EQ(run_supervised(c.command, c.limit).error(), c.message) << "the sentence alone, as before";
  }
  EXPECT_TRUE(runs_empty());
}

TEST_F(Supervised, DiskLimitsKillTheChild) {
  struct Case {
    const char* what;
    std::string script;
    std::optional<GrowthWatch> growth;
    std::string message;
  } cases[] = {
      // 600 MiB apparent size in its temp folder, past the 512 MiB reservation.
      {"run quota", "truncate -s 600M \"$TMPDIR/big\"; sleep 20", std::nullopt, ""},
      {"link in the run folder", "ln -s /etc/hostname \"$TMPDIR/link\"; sleep 20", std::nullopt,
       disk_kill + "Drelvaunt runtime contains a link entry"},
      {"growth of a watched folder", "truncate -s 300M '" + (work() / "grown").string() + "'; sleep 20",
       GrowthWatch{work(), 200u << 20}, disk_kill + "Drelvaunt subprocess storage growth quota is exhausted"},
  };
  // Side by side: each waits for its first poll, and concurrent runs must not disturb each other.
  const size_t n = std::size(cases);
  std::vector<std::optional<Result<ProcessOutput>>> results(n);
  std::vector<std::chrono::steady_clock::duration> took(n);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      auto start = std::chrono::steady_clock::now();
      results[i] = run_supervised(shell(cases[i].script), 30, cases[i].growth);
      took[i] = std::chrono::steady_clock::now() - start;
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto& r = *results[i];
    ASSERT_FALSE(r);
    if (cases[i].message.empty()) {
      // The lease's own bytes count too.
      EXPECT_TRUE(r.error().starts_with(disk_kill + "Drelvaunt runtime allocation quota is exhausted (used=6291")) << r.error();
      EXPECT_TRUE(r.error().ends_with(", max=536870912)")) << r.error();
    } else {
      EXPECT_EQ(r.error(), cases[i].message);
    }
    EXPECT_LT(took[i], 6s);
  }
  EXPECT_TRUE(runs_empty());
}

// Processes whose command line holds `marker` (a zombie's reads empty).
std::vector<pid_t> processes_marked(const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_file(entry.path() / "cmdline").find(marker) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// Whatever a child leaves running, in its group, in a session of its own, holding the output
// pipes or not, ends with the run: when the child ends, and when the run is stopped.
TEST_F(Supervised, NothingAChildLeavesOutlivesTheRun) {
  const std::string tag = std::to_string(::getpid());
  struct Case {
    const char* what;
    std::string script;
    std::uint64_t limit;
    bool times_out;
  } cases[] = {
      {"in its group", "sleep 301." + tag + " >/dev/null 2>&1 & echo started", 10, false},
      {"own session", "setsid sleep 302." + tag + " >/dev/null 2>&1 & echo started", 10, false},
      {"own session holding the output", "setsid sleep 303." + tag + " & echo started", 10, false},
      {"two levels down", "setsid sh -c 'sleep 304." + tag + " & sleep 305." + tag + "' >/dev/null 2>&1 & echo started",
       10, false},
      {"own session, run timed out", "setsid sleep 306." + tag + " >/dev/null 2>&1 & echo started; sleep 30", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    auto r = run_supervised(shell(c.script), c.limit);
    const auto took = std::chrono::steady_clock::now() - start;
    std::vector<pid_t> left = processes_marked("." + tag);
    for (int i = 0; i < 100 && !left.empty(); ++i, std::this_thread::sleep_for(20ms)) left = processes_marked("." + tag);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    EXPECT_TRUE(left.empty()) << left.size() << " left running";
    if (c.times_out) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Timed out after 1s waiting for the process to finish. It has been terminated.");
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->output, "started\n");
      EXPECT_LT(took, 3s) << "waited for what the child left";
    }
    EXPECT_TRUE(runs_empty());
  }
}

// A confined child writes only into its writable folders and its private temporary folder, runs
// in a pid namespace of its own without capabilities, and, when it is to share the network,
// still reaches it.
TEST_F(Supervised, AConfinedChildSeesOnlyWhatItIsGiven) {
  const fs::path writable = work() / "copy";
  const fs::path outside = env_.root() / "outside";
  fs::create_directories(writable);
  fs::create_directories(outside);
  test::put_file(outside / "seen", "x");

  std::uint16_t port = 0;
  const int listener = test::listen_on_loopback(4, port);
  ASSERT_GE(listener, 0);

  const std::string script =
      "cd '" + writable.string() + "' || exit 9\n"
      "try() { if ( : > \"$1\" ) 2>/dev/null; then echo \"wrote $2\"; else echo \"refused $2\"; fi; }\n"
      "try here.txt copy\n"
      "try \"$TMPDIR/t\" tmpdir\n"
      "try /tmp/t tmp\n"
      "try '" + (outside / "new").string() + "' outside\n"
      "try ../escaped parent\n"
      "try /usr/qd-probe usr\n"
      "try /qd-probe root\n"
      "echo \"pid $$\"\n"
      "grep CapEff /proc/self/status\n"
      "ls /proc | grep -c '^[0-9]'\n"
      "node -e \"require('net').connect(" + std::to_string(port) +
      ", '127.0.0.1', () => { console.log('connected'); process.exit(0); }).on('error', e => console.log(e.code))\"\n";
  ProcessCommand cmd = shell(script);
  cmd.confinement = Confinement{{writable}, ConfinedNetwork::Shared};
  auto r = run_supervised(cmd, 20);
  ::close(listener);
  ASSERT_TRUE(r) << r.error();
  const std::string& out = r->output;
  for (const char* line : {"wrote copy\n", "wrote tmpdir\n", "wrote tmp\n", "connected\n", "CapEff:\t0000000000000000\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  for (const char* line : {"refused usr\n", "refused root\n"}) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // The shell is pid 2 below bubblewrap's own init, and few processes are there to see.
  EXPECT_NE(out.find("pid 2\n"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(writable / "here.txt"));
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_FALSE(fs::exists(work() / "escaped"));
  EXPECT_FALSE(fs::exists("/usr/qd-probe"));
  EXPECT_FALSE(fs::exists("/qd-probe"));
  EXPECT_FALSE(fs::exists("/tmp/t"));
  EXPECT_TRUE(runs_empty());
}

// The growth watch counts bytes; only a tree past its entry bound stops it, with a message that
// says which bound.
TEST_F(Supervised, GrowthWatchNamesTheEntryBoundItHit) {
  EXPECT_GE(growth_watch_max_entries, 10000000u);
  const std::string script = "cd '" + work().string() + "' && for i in $(seq 1 40); do : > f$i; done && sleep 2.5";
  auto r = run_supervised(shell(script), 30, GrowthWatch{work(), 1u << 30, 20});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), disk_kill + "Drelvaunt runtime entry limit is exhausted (more than 20 files and folders below " +
                           work().string() + ")");
  EXPECT_TRUE(runs_empty());
}

TEST_F(Supervised, GrowthWatchMeasuresLinksWithoutFollowingThem) {
  // A project tree as npm leaves it: links into and out of the tree. The huge file they point to
  // must not count, and the links must not fail the watch.
  fs::path outside = env_.root() / "outside";
  fs::create_directories(outside);
  int fd = ::open((outside / "huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
  ::close(fd);
  fs::create_directories(work() / "node_modules/.bin");
  fs::create_symlink(outside / "huge", work() / "node_modules/.bin/before");
  std::string script = "cd '" + work().string() + "' && ln -s '" + (outside / "huge").string() +
                       "' node_modules/.bin/during && ln -s '" + outside.string() +
                       "' node_modules/dir-link && sleep 2.5 && echo done";
  auto r = run_supervised(shell(script), 30, GrowthWatch{work(), 1u << 20});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->output, "done\n");
}

// Without the shared network a confined child has a loopback of its own (and, relayed, a device
// that leads to the internet): neither this machine's loopback servers nor its abstract sockets
// are there, and /proc/net/unix lists none of them.
TEST_F(Supervised, AConfinedChildHasANetworkOfItsOwnUnlessItShares) {
  const std::string abstract = "qd-supervised-probe-" + std::to_string(::getpid());
  const int unix_listener = test::listen_unix(std::string(1, '\0') + abstract);
  ASSERT_GE(unix_listener, 0);
  std::uint16_t port = 0;
  const int listener = test::listen_on_loopback(4, port);
  ASSERT_GE(listener, 0);
  // Python's sockets take abstract names as they are.
  const std::string probe =
      "import socket\n"
      "print('listed' if '@" + abstract + "' in open('/proc/net/unix').read() else 'unlisted')\n"
      "for what, family, address in [('abstract', socket.AF_UNIX, '\\0" + abstract + "'),\n"
      "                              ('tcp', socket.AF_INET, ('127.0.0.1', " + std::to_string(port) + "))]:\n"
      "    s = socket.socket(family, socket.SOCK_STREAM)\n"
      "    try:\n"
      "        s.connect(address)\n"
      "        print(what, 'reached')\n"
      "    except OSError:\n"
      "        print(what, 'refused')\n"
      "    s.close()\n";
  test::put_file(work() / "probe.py", probe);
  struct Case {
    ConfinedNetwork network;
    std::string expected;
  } cases[] = {{ConfinedNetwork::Own, "unlisted\nabstract refused\ntcp refused\n"},
               {ConfinedNetwork::Relayed, "unlisted\nabstract refused\ntcp refused\n"},
               {ConfinedNetwork::Shared, "listed\nabstract reached\ntcp reached\n"}};
  for (const auto& c : cases) {
    ProcessCommand cmd{"/usr/bin/python3", {(work() / "probe.py").string()}, work(), {}};
    cmd.confinement = Confinement{{work()}, c.network};
    auto r = run_supervised(cmd, 20);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->output, c.expected);
  }
  ::close(listener);
  ::close(unix_listener);
  EXPECT_TRUE(runs_empty());
}

// The slirp4netns processes running now that were not in `before` and are not the relay of a
// run still going on (a child of a supervisor, a fork of this test program, in another test
// binary run beside this one).
std::vector<pid_t> stray_relays(const std::vector<pid_t>& before) {
  std::vector<pid_t> out;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (std::find(before.begin(), before.end(), pid) != before.end() || process_ended(pid)) continue;
    const std::string cmdline = read_file(entry.path() / "cmdline");
    if (!cmdline.starts_with(std::string("slirp4netns\0", 12))) continue;
    const std::string status = read_file(entry.path() / "status");
    const auto at = status.find("\nPPid:\t");
    const std::string parent = at == std::string::npos ? "" : status.substr(at + 7, status.find('\n', at + 1) - at - 7);
    if (fs::read_symlink(fs::path("/proc") / parent / "exe", ec) == self && !ec) continue;
    out.push_back(pid);
  }
  return out;
}

// A relayed child's slirp4netns ends with it: when it ends by itself and when its time is up.
TEST_F(Supervised, ARelayedChildsRelayEndsWithIt) {
  std::vector<pid_t> before;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos &&
        read_file(entry.path() / "cmdline").starts_with(std::string("slirp4netns\0", 12)))
      before.push_back(std::stoi(name));
  }
  const struct {
    std::string script;
    std::uint64_t seconds;
    bool ends_by_itself;
  } cases[] = {{"grep -c tap0 /proc/net/dev", 20, true}, {"sleep 30", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessCommand cmd = shell(c.script);
    cmd.confinement = Confinement{{work()}, ConfinedNetwork::Relayed};
    auto r = run_supervised(cmd, c.seconds);
    if (c.ends_by_itself) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->output, "1\n");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Timed out after 1s waiting for the process to finish. It has been terminated.");
    }
    // The supervisor is reaped before the result comes back; what it left ends at once.
    auto until = std::chrono::steady_clock::now() + 2s;
    while (!stray_relays(before).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(stray_relays(before), std::vector<pid_t>{});
  }
  EXPECT_TRUE(runs_empty());
}

// Without slirp4netns a relayed child does not start, with a message naming it; nothing runs.
TEST_F(Supervised, ARelayedChildNeedsSlirp4netns) {
  const fs::path bin = env_.root() / "bin-without-relay";
  fs::create_directories(bin);
  fs::create_symlink("/usr/bin/bwrap", bin / "bwrap");
  ProcessCommand cmd{"/bin/sh", {"-c", "echo ran > ran.txt"}, work(), {{"PATH", bin.string()}}};
  cmd.confinement = Confinement{{work()}, ConfinedNetwork::Relayed};
  auto r = supervise(cmd, 20);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().start);
  EXPECT_EQ(r.error().start->reason, "slirp4netns: " + os_error_text(ENOENT));
  EXPECT_FALSE(fs::exists(work() / "ran.txt"));
  EXPECT_TRUE(runs_empty());
}

// /tmp and /dev/shm are memory file systems of their own with the confinement's size, /dev
// itself, as large as half the machine's memory, takes no files, and no System V segment, which
// would outlive every process that could be counted, can be made.
TEST_F(Supervised, AConfinedChildsMemoryFileSystemsAreBounded) {
  const std::string script =
      "for f in /dev/shm/x /tmp/x /dev/x; do\n"
      "  if (head -c 3145728 /dev/zero > $f) 2>/dev/null; then echo \"wrote $f\"; else echo \"refused $f\"; fi\n"
      "  rm -f $f\n"
      "done\n"
      "head -c 1048576 /dev/zero > /tmp/small && echo 'wrote small'\n"
      "echo fine > /dev/null && echo 'null works'\n"
      "if ipcmk -M 1048576 >/dev/null 2>&1; then echo 'made a segment'; else echo 'made no segment'; fi\n";
  ProcessCommand cmd = shell(script);
  cmd.confinement = Confinement{{work()}, ConfinedNetwork::Own, {}, 2u << 20};
  auto r = run_supervised(cmd, 20);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->output, "refused /dev/shm/x\nrefused /tmp/x\nrefused /dev/x\nwrote small\nnull works\nmade no segment\n");
  EXPECT_TRUE(runs_empty());
}

// The processes of one run together stay within the memory bound, however they hold it: heap of
// a grandchild, a memory file held open, pages of a memory file system mapped; past it all of
// them are killed within moments, with a message that names the bound. Below it a child runs.
TEST_F(Supervised, MemoryBoundKillsTheWholeTree) {
  const std::string bound_message =
      "Drelvaunt terminated the subprocess because its processes used more than their memory bound of 64 MiB";
  struct Case {
    const char* what;
    std::string script;
    std::string message;  // empty: the child ends by itself
  } cases[] = {
      {"heap of a grandchild",
       "node -e \"const b = Buffer.alloc(256 << 20, 1); setTimeout(() => console.log(b.length), 20000)\" & wait",
       bound_message},
      {"a memory file held open",
       "/usr/bin/python3 -c \"import os, time\nfd = os.memfd_create('qd')\nchunk = b'x' * (1 << 20)\n"
       "for _ in range(256): os.write(fd, chunk)\ntime.sleep(20)\"",
       bound_message},
      {"a small child", "node -e \"console.log(Buffer.alloc(8 << 20, 1).length)\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessCommand cmd = shell(c.script);
    cmd.memory_limit_bytes = 64u << 20;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_supervised(cmd, 60);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->success) << r->output;
      EXPECT_EQ(r->output, "8388608\n");
    } else {
      ASSERT_FALSE(r) << r->output;
      EXPECT_EQ(r.error(), c.message);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
  }
  EXPECT_TRUE(runs_empty());
}

// Space that a child's files still take after it deleted them counts as growth: a file held
// open, and one only mapped, whose descriptor is closed.
TEST_F(Supervised, GrowthCountsDeletedFilesStillHeld) {
  const std::string grown = (work() / "grown.bin").string();
  struct Case {
    const char* what;
    std::string script;
  } cases[] = {
      {"held open",
       "node -e \"const fs = require('fs'); const fd = fs.openSync('" + grown + "', 'w');"
       " fs.writeSync(fd, Buffer.alloc(6 << 20, 1)); fs.unlinkSync('" + grown + "');"
       " setTimeout(() => console.log('kept'), 6000)\""},
      {"mapped",
       "/usr/bin/python3 -c \"import mmap, os, time\nfd = os.open('" + grown + "', os.O_RDWR | os.O_CREAT)\n"
       "os.write(fd, b'x' * (6 << 20))\nm = mmap.mmap(fd, 6 << 20)\nos.close(fd)\nos.unlink('" + grown + "')\n"
       "time.sleep(6)\nprint('kept')\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run_supervised(shell(c.script), 30, GrowthWatch{work(), 1u << 20});
    ASSERT_FALSE(r) << r->output;
    EXPECT_EQ(r.error(), disk_kill + "Drelvaunt subprocess storage growth quota is exhausted");
  }
  EXPECT_TRUE(runs_empty());
}

TEST_F(Supervised, FloodedOutputKeepsItsHeadAndTail) {
  // 24 MiB on standard output, well past what is kept.
  auto r = run_supervised(shell("printf BEGIN; head -c 25165824 /dev/zero | tr '\\0' x; printf END; printf E >&2"), 30);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->output.starts_with("BEGINxxx"));
  EXPECT_TRUE(r->output.ends_with("xxxENDE"));
  EXPECT_LE(r->output.size(), captured_stream_head_bytes + captured_stream_tail_bytes + 100);
  const std::string omitted = std::to_string(25165824 + 8 - captured_stream_head_bytes - captured_stream_tail_bytes);
  EXPECT_NE(r->output.find("\n[... " + omitted + " bytes of output omitted ...]\n"), std::string::npos);
}

TEST(KillProcessGroup, NeverSignalsAPidThatIsNotAnUnreapedChild) {
  // A grandchild: alive, in its parent's group, but not a group leader and not our child. The
  // group kill finds no such group; the fallback must not shoot at a pid we do not own.
  test::TempEnv env;
  fs::path pid_file = env.root() / "grandchild.pid";
  auto child = spawn_child(shell("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"));
  ASSERT_TRUE(child) << child.error().message();
  std::string text;
  for (int i = 0; i < 200 && text.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    text = read_file(pid_file);
  }
  ASSERT_FALSE(text.empty());
  pid_t grandchild = std::stoi(text);
  kill_process_group(grandchild);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(process_ended(grandchild));

  // Our own child that is not a group leader is still ours: the fallback does reach it.
  pid_t own = ::fork();
  if (own == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  kill_process_group(own);
  int status = 0;
  ASSERT_EQ(::waitpid(own, &status, 0), own);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // Dropping the never-collected child kills its whole group, the grandchild too, and reaps it.
  pid_t leader = child->pid();
  child = std::unexpected(StartFailure{"dropped"});
  EXPECT_TRUE(ends_within(grandchild, 2000ms));
  EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);  // already reaped
}

}  // namespace
}  // namespace qd
