#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fixture.hpp"
#include "support/files.hpp"
#include "updater/artifacts.hpp"
#include "updater/download.hpp"
#include "updater/install.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace qd::updater {
namespace {

using testing::UpdaterTest;

using test::read_file;
using test::write_file;

// Whether the hexadecimal signal set of a /proc status line ("SigIgn:\t...") holds the signal.
bool signal_in(const std::string& status, const std::string& key, int signal) {
  const auto at = status.find(key);
  if (at == std::string::npos) return false;
  const unsigned long long set = std::stoull(status.substr(at + key.size()), nullptr, 16);
  return (set >> (signal - 1)) & 1u;
}

// What the child that ran the installation ended with.
struct Outcome {
  int exit_code = -1;  // 0: handed over and left; 7: answered the message; 9: returned without leaving
  std::string message;
  std::chrono::milliseconds elapsed{};
};

// The desktop opener as a script first on PATH: it records its arguments, the descriptors it
// was given and its own blocked and ignored signals, and exits with XDG_OPEN_TEST_EXIT.
class Install : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    const fs::path bin = env_.root() / "bin";
    fs::create_directories(bin);
    record_ = env_.root() / "opener-record";
    // Perl, not the shell: dash clears the signal mask it was started with.
    write_file(bin / "xdg-open",
               "#!/usr/bin/perl\n"
               "my $record = $ENV{XDG_OPEN_TEST_RECORD};\n"
               "open(my $out, '>', \"$record.args\") or die; print $out scalar(@ARGV), \"\\n\", map(\"$_\\n\", @ARGV); close $out;\n"
               "opendir(my $fds, '/proc/self/fd') or die; open($out, '>', \"$record.fds\") or die;\n"
               "print $out map(\"$_\\n\", grep { !/^[.]/ } readdir($fds)); close $out;\n"
               "open(my $status, '<', '/proc/self/status') or die; open($out, '>', \"$record.signals\") or die;\n"
               "print $out grep { /^Sig(Blk|Ign):/ } <$status>; close $out;\n"
               "exit($ENV{XDG_OPEN_TEST_EXIT} // 0);\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    env_.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    env_.set("XDG_OPEN_TEST_RECORD", record_.string());
    env_.set("XDG_OPEN_TEST_EXIT", "0");
  }

  // An installer stored as a download stores it, signed by the test's key.
  fs::path store(const std::string& installer, std::optional<std::string> identity = std::nullopt) {
    const std::string id = identity ? *identity : identity_text(sha256_hex(installer), signer_.sign(installer));
    auto path = persist_artifact(updates_area, "deb", installer, id, updates_area_budget, updates_max_age);
    EXPECT_TRUE(path) << path.error();
    return path ? *path : fs::path();
  }

  // Runs the installation in a forked child, as the application would: SIGPIPE ignored, a
  // signal blocked on the calling thread, and a descriptor left open without close-on-exec at
  // kLeakedFd.
  Outcome run(const std::string& path, std::chrono::milliseconds grace = hand_over_grace) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      ::dup2(pipe_fds[1], kLeakedFd);  // no close-on-exec on the copy
      ::signal(SIGPIPE, SIG_IGN);
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, SIGUSR1);
      ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
      InstallServices services = default_install_services();
      services.key = signer_.public_key();
      services.grace = grace;
      auto r = install_update(path, services);
      if (!r) {
        (void)!::write(pipe_fds[1], r.error().data(), r.error().size());
        ::_exit(7);
      }
      ::_exit(9);
    }
    ::close(pipe_fds[1]);
    Outcome out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.message.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return out;
  }

  bool opener_ran() const { return fs::exists(record_.string() + ".args"); }

  // The opener outlives the installation that started it, and on a busy machine it may not have
  // written its record yet when the installation has left: the signal lines come last.
  bool opener_recorded() const {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      const std::string signals = read_file(record_.string() + ".signals");
      if (signals.find("SigIgn:") != std::string::npos && signals.ends_with("\n")) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static constexpr int kLeakedFd = 57;
  fs::path record_;
};

TEST_F(Install, HandsTheProvenInstallerToTheOpenerAndLeaves) {
  const fs::path stored = store("a package");
  const Outcome out = run(stored.string());
  EXPECT_EQ(out.exit_code, 0) << out.message;
  EXPECT_GE(out.elapsed, 300ms);
  ASSERT_TRUE(opener_recorded());
  EXPECT_EQ(read_file(record_.string() + ".args"), "1\n" + fs::canonical(stored).string() + "\n");
  const std::string fds = read_file(record_.string() + ".fds");
  EXPECT_EQ(fds.find(std::to_string(kLeakedFd)), std::string::npos) << fds;
  // The opener starts as any child we supervise: SIGPIPE at its default, nothing blocked.
  const std::string signals = read_file(record_.string() + ".signals");
  EXPECT_FALSE(signal_in(signals, "SigIgn:", SIGPIPE)) << signals;
  EXPECT_FALSE(signal_in(signals, "SigBlk:", SIGUSR1)) << signals;
  EXPECT_TRUE(signal_in(signals, "SigIgn:", SIGFPE)) << "perl ignores it itself, so the record is read right: " << signals;
  // The stored installer stays until it expires.
  EXPECT_TRUE(fs::exists(stored));
}

TEST_F(Install, UpperCaseDigestInTheIdentityVerifies) {
  const std::string installer = "a package";
  std::string digest = sha256_hex(installer);
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Outcome out = run(store(installer, digest + "\n" + signer_.sign(installer) + "\n").string());
  EXPECT_EQ(out.exit_code, 0) << out.message;
}

TEST_F(Install, RefusalsLeaveTheOpenerUnstarted) {
  const std::string installer = "a package";
  const std::string signature = signer_.sign(installer);
  const std::string digest = sha256_hex(installer);
  const fs::path outside = env_.root() / "outside.deb";
  write_file(outside, installer);
  const fs::path changed = store(installer);
  write_file(changed, "b package");
  const fs::path replaced = store(installer);
  write_file(replaced, "b package");
  write_file(replaced.string() + ".sha256", sha256_hex("b package") + "\n" + signature + "\n");
  const fs::path no_sidecar = store(installer);
  fs::remove(no_sidecar.string() + ".sha256");
  const fs::path link = updates_dir() / "link.deb";

  struct Case {
    std::string name;
    fs::path path;
    std::string message;
  };
  const Case cases[] = {
      {"outside the area", outside, "Drelvaunt runtime artifact is outside its private managed root"},
      {"a link out of the area", link, "Drelvaunt runtime artifact is outside its private managed root"},
      {"no such file", updates_dir() / "0123.deb", "Drelvaunt runtime artifact does not exist"},
      {"the identity file itself", store(installer).string() + ".sha256", "Drelvaunt runtime artifact does not exist"},
      {"identity missing", no_sidecar, "Drelvaunt runtime artifact does not exist"},
      {"identity empty", store(installer, ""), "Downloaded installer identity is malformed"},
      {"digest line of 63", store(installer, digest.substr(1) + "\n" + signature + "\n"),
       "Downloaded installer identity is malformed"},
      {"digest line not hex", store(installer, "x" + digest.substr(1) + "\n" + signature + "\n"),
       "Downloaded installer identity is malformed"},
      {"identity not UTF-8", store(installer, digest + "\n\xff\n"), "Downloaded installer identity is missing"},
      {"one byte changed", changed, "Downloaded installer changed after verification"},
      {"installer and digest replaced", replaced, "Ed25519 verification failed for downloaded update"},
      {"no signature line", store(installer, digest + "\n"), "Update signature is not 64-byte Ed25519"},
      {"signature not Base64", store(installer, digest + "\n%%\n"), "Update signature is not valid Base64"},
  };
  // Made last: a link in the area stops every later store.
  fs::create_symlink(outside, link);
  for (const auto& c : cases) {
    const Outcome out = run(c.path.string());
    EXPECT_EQ(out.exit_code, 7) << c.name;
    EXPECT_EQ(out.message, c.message) << c.name;
  }
  EXPECT_FALSE(opener_ran());
}

TEST_F(Install, OpenerThatFailsAtOnceKeepsTheApplicationRunning) {
  env_.set("XDG_OPEN_TEST_EXIT", "4");
  // A grace long enough for a busy machine to start the opener: what is checked is that a failure
  // within it is reported, not how long the grace is.
  const Outcome out = run(store("a package").string(), 20s);
  EXPECT_EQ(out.exit_code, 7);
  EXPECT_EQ(out.message, "Failed to launch installer: xdg-open exited with status 4");
  EXPECT_TRUE(opener_ran());
}

TEST_F(Install, NoOpenerOnPathIsAFailureToLaunch) {
  const fs::path stored = store("a package");
  env_.set("PATH", (env_.root() / "empty").string());
  const Outcome out = run(stored.string());
  EXPECT_EQ(out.exit_code, 7);
  EXPECT_TRUE(out.message.starts_with("Failed to launch installer: No such file or directory")) << out.message;
}

}  // namespace
}  // namespace qd::updater
