#include "core/panic.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "core/paths.hpp"
#include "core/runtime_area.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace qd {
namespace {

std::string read_log() {
  auto root = runtime_root();
  return test::read_file(*root / "logs" / "drelvaunt.log");
}

// An exception that escapes a thread's top ends the process through the hook: one PANIC entry.
TEST(PanicHook, ExceptionOnAnyThreadLeavesOnePanicEntry) {
  test::TempEnv env;
  // The runtime area refuses a root inside the temp folder; keep it beside the test binary.
  auto root = std::filesystem::current_path() / ("panic-test-" + std::to_string(::getpid()));
  env.set("QUELMARIS_DRELVAUNT_RUNTIME_ROOT", root.string());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    install_panic_hook();
    std::thread([] { throw std::runtime_error("worker blew up"); }).join();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the process must not carry on";
  std::string log = read_log();
  std::filesystem::remove_all(root);
  size_t first = log.find("] PANIC: panicked at ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("PANIC:", first + 3), std::string::npos) << "exactly one entry";
  EXPECT_NE(log.find(":\nworker blew up"), std::string::npos) << log;
  // file:line:col
  std::string location = log.substr(first + 21, log.find(":\n", first) - first - 21);
  EXPECT_EQ(std::count(location.begin(), location.end(), ':'), 2) << location;
}

}  // namespace
}  // namespace qd
