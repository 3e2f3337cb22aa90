#include "pty/process_groups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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
#include "pty/pidfd.hpp"

namespace qd::pty_detail {
namespace {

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

bool still_in(pid_t pid, pid_t sid, pid_t pgrp) {
  auto s = read_stat(pid);
  return s && s->session == sid && s->pgrp == pgrp && running(*s);
}

// Signals the group of member, provided that the process the pidfd holds is still in the session
// and still in that group. Once the pidfd is open the number cannot pass to another process
// unnoticed: a later check reads either the same process or, if it has ended meanwhile, one whose
// signal through the pidfd goes nowhere.
bool signal_group_of(const Member& member, pid_t sid, int sig) {
  UniqueFd pidfd(pidfd_open(member.pid));
  if (!pidfd) return false;
  if (!still_in(member.pid, sid, member.pgrp)) return false;
  switch (pidfd_signal_group(pidfd.get(), sig)) {
    case GroupSignal::Sent:
      return true;
    case GroupSignal::Gone:
      return false;
    case GroupSignal::Unsupported:
      break;
  }
  // An older kernel signals a group only by its number, which stays taken while any process, even
  // an unreaped one, is in the group. The member was in it a moment ago but may have moved to a
  // group of its own since, so the number is checked once more right before the signal: through
  // the group's leader, held by a pidfd of its own so that its number cannot be reused under the
  // check, or, where the leader has gone, through the member again.
  UniqueFd leader(member.pgrp == member.pid ? -1 : pidfd_open(member.pgrp));
  if (leader) {
    if (!still_in(member.pgrp, sid, member.pgrp)) return false;
  } else if (!still_in(member.pid, sid, member.pgrp)) {
    return false;
  }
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
