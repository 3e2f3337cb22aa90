#pragma once
// What /proc says about the processes of this machine, for checks that a session left none
// behind.
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pty/pidfd.hpp"

namespace qd::test {

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  std::string comm;
};

inline std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat s;
  s.pid = pid;
  s.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  if (!(rest >> s.state >> s.ppid >> s.pgrp >> s.session)) return std::nullopt;
  return s;
}

// Every process that has not ended; zombies count as ended, since nobody here reaps orphans.
inline std::vector<ProcStat> live_processes() {
  std::vector<ProcStat> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    auto s = proc_stat(static_cast<pid_t>(std::stol(name)));
    if (s && s->state != 'Z' && s->state != 'X') out.push_back(*s);
  }
  return out;
}

inline std::vector<ProcStat> live_in_session(pid_t sid) {
  std::vector<ProcStat> out;
  for (const auto& p : live_processes())
    if (p.session == sid) out.push_back(p);
  return out;
}

inline bool alive(pid_t pid) {
  auto s = proc_stat(pid);
  return s && s->state != 'Z' && s->state != 'X';
}

// The arguments a process was started with.
inline std::vector<std::string> command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  return out;
}

inline std::optional<pid_t> find_process(const std::vector<std::string>& argv) {
  for (const auto& p : live_processes())
    if (command_line(p.pid) == argv) return p.pid;
  return std::nullopt;
}

// Ending a session signals process groups one way on kernels from 6.9 on and another before
// them (Debian 12 ships 6.1); a test of session ends runs its body through both. Exit handling
// closes the session registry for good, so a body that runs it hands over a fresh one in between.
template <typename Body, typename Between>
void for_each_group_signal_path(Body body, Between between) {
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "groups signalled by number, as before 6.9" : "groups signalled through pidfds");
    if (fallback) between();
    pty_detail::use_group_signal_fallback(fallback);
    body();
    pty_detail::use_group_signal_fallback(false);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

template <typename Body>
void for_each_group_signal_path(Body body) {
  for_each_group_signal_path(body, [] {});
}

}  // namespace qd::test
