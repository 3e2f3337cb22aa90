#pragma once

// What the files of the supervised runs share among themselves: the gate between reaping and
// killing, the child's environment and bubblewrap's arguments.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/result.hpp"
#include "core/supervised.hpp"
#include "core/unique_fd.hpp"

namespace qd {

struct ReapGate {
  std::mutex mutex;
  bool reaped = false;
  // The writing end of the supervisor's stop pipe, and whether the child has one at all.
  int stop_fd = -1;
  bool supervised = false;
  ~ReapGate() {
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

inline constexpr const char* confined_hidden_variables[] = {
    "DISPLAY",          "WAYLAND_DISPLAY",        "WAYLAND_SOCKET",  "XAUTHORITY",     "DBUS_SESSION_BUS_ADDRESS",
    "DBUS_SYSTEM_BUS_ADDRESS", "XDG_RUNTIME_DIR", "SSH_AUTH_SOCK",   "SSH_AGENT_PID",  "GPG_AGENT_INFO",
    "GNOME_KEYRING_CONTROL",   "SESSION_MANAGER", "PULSE_SERVER",    "AT_SPI_BUS_ADDRESS"};

// child_environment.cpp
std::map<std::string, std::string> child_environment(const ProcessCommand& command);
Result<std::string> resolve_program(const std::string& program, const std::map<std::string, std::string>& env);

// sandbox_arguments.cpp
Result<UniqueFd> confined_filter();
std::vector<std::string> confined_arguments(const Confinement& confinement, const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::optional<std::filesystem::path>& cwd,
                                            const std::map<std::string, std::string>& env);

}  // namespace qd
