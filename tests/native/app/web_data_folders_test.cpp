// Where the real program's web views keep their stores, seen from outside: under Xvfb, with a
// home folder whose name is UTF-8 and with one whose name is not.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path built_program() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "quelmaris-drelvaunt"; }

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  return false;
}

// Every process whose environment names this home: the program and whatever it started.
std::vector<pid_t> processes_of(const fs::path& home) {
  const std::string marker = "HOME=" + home.string() + std::string(1, '\0');
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::stringstream env;
    env << in.rdbuf();
    const std::string nul(1, '\0');
    if ((nul + env.str()).find(nul + marker) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// The program in a session of its own under xvfb-run, started in `cwd`, ended with its whole
// process group when the object goes.
class Program {
 public:
  Program(const test::TempEnv& env, const fs::path& home, const fs::path& cwd) : home_(home) {
    runtime_ = env.root() / "rt";
    std::vector<std::string> vars = {"HOME=" + home.string(), "TMPDIR=" + env.tmp().string(),
                                     "QUELMARIS_DRELVAUNT_RUNTIME_ROOT=" + runtime_.string(),
                                     std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      vars.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string program = built_program().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      if (::chdir(cwd.c_str()) != 0) ::_exit(90);
      const char* argv[] = {"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", program.c_str(), nullptr};
      ::execvpe("xvfb-run", const_cast<char**>(argv), envp.data());
      ::_exit(91);
    }
  }
  ~Program() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 100 && ::kill(-pid_, 0) == 0; ++i) {
      ::waitpid(pid_, nullptr, WNOHANG);
      std::this_thread::sleep_for(50ms);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // A helper that left the group (WebKit's own processes) still carries the home.
    for (int i = 0; i < 100 && !processes_of(home_).empty(); ++i) std::this_thread::sleep_for(50ms);
    for (pid_t left : processes_of(home_)) ::kill(left, SIGKILL);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  std::string log() const { return test::read_file(runtime_ / "logs" / "drelvaunt.log"); }
  // Until the main window's page has been set up, or the time is up.
  bool wait_set_up(std::chrono::seconds limit = 60s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (log().find("setup() end") == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

 private:
  fs::path home_;
  fs::path runtime_;
  pid_t pid_ = -1;
};

bool empty_folder(const fs::path& dir) { return fs::is_empty(dir); }

std::string listing(const fs::path& dir) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out += e.path().string() + "\n";
  return out;
}

class WebDataFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(built_program())) GTEST_SKIP() << "the program is not built";
    if (!on_path("xvfb-run")) GTEST_SKIP() << "needs xvfb-run";
    fs::create_directories(cwd_);
  }
  test::TempEnv env_;
  fs::path cwd_ = env_.root() / "cwd";
};

// WebKit keeps the pages' stores in the folders it would choose itself, under the home folder.
TEST_F(WebDataFolders, UnderAUtf8HomeTheStoresAreInTheUsersFolders) {
  const fs::path home = env_.root() / "home-utf8";
  fs::create_directories(home);
  const fs::path stores = home / ".local/share/quelmaris-drelvaunt";
  Program program(env_, home, cwd_);
  ASSERT_TRUE(program.wait_set_up()) << program.log();
  for (int i = 0; i < 200 && !fs::exists(stores); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::is_directory(stores)) << listing(home);
  EXPECT_TRUE(empty_folder(cwd_)) << listing(cwd_);
  EXPECT_EQ(program.log().find("is kept in memory"), std::string::npos) << program.log();
}

// WebKit cannot name a folder whose name is not UTF-8, and would take it for none and write to
// the working folder. Its stores stay in memory instead; nothing lands in the working folder.
TEST_F(WebDataFolders, UnderAHomeNotInUtf8NothingLandsInTheWorkingFolder) {
  const fs::path home = env_.root() / "home-\xff";
  fs::create_directories(home);
  Program program(env_, home, cwd_);
  ASSERT_TRUE(program.wait_set_up()) << program.log();
  for (int i = 0; i < 100 && empty_folder(cwd_); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(empty_folder(cwd_)) << listing(cwd_);
  EXPECT_NE(program.log().find("Web data of the application's pages is kept in memory for this run"), std::string::npos)
      << program.log();
  // The app's own folders are there, under the real name.
  EXPECT_TRUE(fs::is_directory(home / ".local/share/io.quelmaris.drelvaunt")) << listing(home);
}

}  // namespace
}  // namespace qd
