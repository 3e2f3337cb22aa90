/*
 * Replaces the running process with a copy of itself under a session script, provided the tools
 * for it are there.
 */
#include "support/own_session.hpp"
#include "support/files.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qd::test {

namespace {

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string dirs(path);
  // Walks the colon-separated entries and skips empty ones: "/bin::/usr/bin" tries two folders.
  // The <= lets the last entry end at the string's end.
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (end > start && ::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

void restart_in_own_session(int argc, char** argv, const char* marker) {
  // The marker is set before the exec and inherited, so the second start returns here instead of
  // restarting for ever.
  if (std::getenv(marker)) return;
  const std::filesystem::path script = tests_dir() / "support" / "with-session";
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || ::access(script.c_str(), X_OK) != 0 || !on_path("dbus-run-session") || !on_path("gnome-keyring-daemon"))
    return;
  ::setenv(marker, "1", 1);
  ::unsetenv("QD_IN_SESSION");
  std::vector<std::string> args{script.string(), self.string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> raw;
  // The pointers refer into the strings of args, so args must be complete before this loop;
  // growing it later could move them.
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::execv(raw[0], raw.data());
  // Not started again: run here, without a vault of our own.
}

}  // namespace qd::test
