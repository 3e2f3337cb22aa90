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

// The descriptors bubblewrap is handed beside the standard ones: its system call filter, and for
// a relayed network the pipe it writes its child's pid to, the pipe it waits on until
// slirp4netns has set up that child's network, and the resolver file it binds.
inline constexpr int confined_filter_fd = 4;
inline constexpr int confined_info_fd = 5;
inline constexpr int confined_block_fd = 6;
inline constexpr int confined_resolver_fd = 7;
// The resolver inside a relayed network: slirp4netns's own, which forwards to this machine's.
inline constexpr const char* relayed_resolver_text = "nameserver 10.0.2.3\n";

// child_environment.cpp
std::map<std::string, std::string> child_environment(const ProcessCommand& command);
Result<std::string> resolve_program(const std::string& program, const std::map<std::string, std::string>& env);

// sandbox_arguments.cpp
Result<UniqueFd> confined_filter();
Result<UniqueFd> relayed_resolver();
// slirp4netns's arguments before the pid of the child whose network it sets up, the readiness
// descriptor being `ready_fd`; the device name comes after the pid.
std::vector<std::string> relay_arguments(int ready_fd);
inline constexpr const char* relay_device = "tap0";
std::vector<std::string> confined_arguments(const Confinement& confinement, const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::optional<std::filesystem::path>& cwd,
                                            const std::map<std::string, std::string>& env);

}  // namespace qd
