#include <dirent.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "core/app_state.hpp"
#include "pty/pty.hpp"
#include "pty/session_internal.hpp"

namespace qd {

namespace {

std::string read_small(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  std::getline(in, text, '\0');
  return text;
}

// The name a process goes by: its command name up to the first blank, which for a program that
// sets its title ("npm run dev") is the program itself. The name the kernel keeps is cut at 15
// bytes; the start of the first argument is the fuller one when it begins the same way.
std::string program_name(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::string comm = read_small(base + "/comm");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) comm.pop_back();
  if (const auto blank = comm.find(' '); blank != std::string::npos) comm.resize(blank);
  std::string argv0 = read_small(base + "/cmdline");
  if (const auto blank = argv0.find(' '); blank != std::string::npos) argv0.resize(blank);
  if (const auto slash = argv0.rfind('/'); slash != std::string::npos) argv0.erase(0, slash + 1);
  if (!comm.empty() && argv0.size() > comm.size() && argv0.starts_with(comm)) return argv0;
  return comm.empty() ? argv0 : comm;
}

// Of a group whose leader has gone (the first command of a pipeline that ended first), any member
// names it as well.
std::string group_name(pid_t pgrp) {
  if (std::string name = program_name(pgrp); !name.empty()) return name;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return {};
  while (dirent* e = ::readdir(dir.get())) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (::getpgid(static_cast<pid_t>(pid)) != pgrp) continue;
    if (std::string name = program_name(static_cast<pid_t>(pid)); !name.empty()) return name;
  }
  return {};
}

}  // namespace

namespace pty_detail {

bool is_shell_program(std::string_view program, const std::vector<std::string>& args) {
  if (!args.empty()) return false;
  const char* shell = std::getenv("SHELL");
  if (program == ((shell && *shell) ? shell : "/bin/bash")) return true;
  std::ifstream shells("/etc/shells");
  for (std::string line; std::getline(shells, line);)
    if (!line.empty() && line.front() == '/' && line == program) return true;
  return false;
}

std::optional<std::string> foreground_program(int master, std::optional<pid_t> leader, bool own_shell) {
  const pid_t foreground = ::tcgetpgrp(master);
  if (foreground <= 0) return std::nullopt;
  if (leader && foreground == *leader) {
    if (own_shell) return std::nullopt;
    std::string name = program_name(foreground);
    return name.empty() ? std::optional<std::string>("a program") : name;
  }
  std::string name = group_name(foreground);
  return name.empty() ? std::optional<std::string>("a program") : name;
}

}  // namespace pty_detail

namespace {

std::optional<std::string> foreground_of(const PtySession& session) {
  std::optional<pid_t> leader;
  if (session.child_pid) leader = static_cast<pid_t>(*session.child_pid);
  return pty_detail::foreground_program(session.master.get(), leader, session.own_shell);
}

}  // namespace

std::optional<std::string> pty_foreground_program(AppState& state, std::string_view id) {
  std::shared_ptr<SessionRegistry> reg = pty_detail::registry_of(state);
  if (!reg) return std::nullopt;
  std::shared_ptr<PtySession> session;
  {
    std::lock_guard lock(reg->mutex);
    auto it = reg->sessions.find(std::string(id));
    if (it == reg->sessions.end()) return std::nullopt;
    session = it->second;
  }
  // The session held here keeps its terminal open while it is asked.
  return foreground_of(*session);
}

std::vector<RunningProgram> pty_running_programs(AppState& state) {
  std::shared_ptr<SessionRegistry> reg = pty_detail::registry_of(state);
  if (!reg) return {};
  std::vector<std::shared_ptr<PtySession>> sessions;
  {
    std::lock_guard lock(reg->mutex);
    for (const auto& [id, session] : reg->sessions) sessions.push_back(session);
  }
  std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) { return a->started < b->started; });
  std::vector<RunningProgram> out;
  for (const auto& session : sessions) {
    if (auto program = foreground_of(*session))
      out.push_back({session->id, std::move(*program), session->title});
  }
  return out;
}

std::string running_programs_text(const std::vector<RunningProgram>& programs) {
  std::string out;
  for (const auto& p : programs) {
    if (!out.empty()) out += ", ";
    out += p.program;
    out += p.title.empty() ? std::string(" in a terminal") : " in " + p.title;
  }
  return out;
}

}  // namespace qd
