#include "pty/process_groups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"

namespace qd::pty_detail {
namespace {

// Kernels from 6.9 on signal the whole group a pidfd's process belongs to; older ones answer
// EINVAL.
constexpr unsigned kPidfdSignalProcessGroup = 1U << 2;

struct Member {
  pid_t pid;
  pid_t pgrp;
};

std::optional<pid_t> parse_pid(std::string_view s) {
  pid_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// State, group and session of a process from /proc/<pid>/stat; the name in parentheses may hold
// blanks and parentheses of its own, so the fields are counted from the last ')'.
struct Stat {
  char state;
  pid_t pgrp;
  pid_t session;
};

std::optional<Stat> read_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::string_view line(buf, static_cast<std::size_t>(n));
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // " S ppid pgrp session ..."
  std::string_view fields[4];
  std::size_t i = 0;
  for (auto& f : fields) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < rest.size() && rest[i] != ' ') ++i;
    f = rest.substr(start, i - start);
    if (f.empty()) return std::nullopt;
  }
  auto pgrp = parse_pid(fields[2]);
  auto session = parse_pid(fields[3]);
  if (fields[0].size() != 1 || !pgrp || !session) return std::nullopt;
  return Stat{fields[0][0], *pgrp, *session};
}

bool running(const Stat& s) { return s.state != 'Z' && s.state != 'X'; }

// The running processes of the session other than its leader; nothing when /proc cannot be read.
std::optional<std::vector<Member>> members_of(pid_t sid) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<Member> out;
  while (dirent* e = ::readdir(dir.get())) {
    auto pid = parse_pid(e->d_name);
    if (!pid || *pid == sid) continue;
    auto s = read_stat(*pid);
    if (s && s->session == sid && running(*s)) out.push_back({*pid, s->pgrp});
  }
  return out;
}

int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int sys_pidfd_send_signal(int pidfd, int sig, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags));
}

// Signals the group of member, provided that the process the pidfd holds is still in the session
// and still in that group. Once the pidfd is open the number cannot pass to another process
// unnoticed: a later check reads either the same process or, if it has ended meanwhile, one whose
// signal through the pidfd goes nowhere.
bool signal_group_of(const Member& member, pid_t sid, int sig) {
  UniqueFd pidfd(sys_pidfd_open(member.pid));
  if (!pidfd) return false;
  auto s = read_stat(member.pid);
  if (!s || s->session != sid || s->pgrp != member.pgrp || !running(*s)) return false;
  if (sys_pidfd_send_signal(pidfd.get(), sig, kPidfdSignalProcessGroup) == 0) return true;
  if (errno != EINVAL) return false;
  // An older kernel: the group number is held by the member, which the check above saw alive.
  return ::kill(-member.pgrp, sig) == 0;
}

}  // namespace

bool signal_session_groups(pid_t sid, std::optional<pid_t> foreground, int sig) {
  auto members = members_of(sid);
  if (!members) {
    // Without /proc the terminal's own word on its foreground group is all there is.
    if (foreground && *foreground > 0 && *foreground != sid) ::kill(-*foreground, sig);
    return foreground.has_value();
  }
  // The foreground job first, as the terminal itself would hang it up.
  std::stable_partition(members->begin(), members->end(),
                        [&](const Member& m) { return foreground && m.pgrp == *foreground; });
  std::vector<pid_t> done;
  for (const Member& m : *members) {
    if (std::find(done.begin(), done.end(), m.pgrp) != done.end()) continue;
    if (signal_group_of(m, sid, sig)) done.push_back(m.pgrp);
  }
  return !members->empty();
}

bool session_has_members(pid_t sid) {
  auto members = members_of(sid);
  return members && !members->empty();
}

}  // namespace qd::pty_detail
