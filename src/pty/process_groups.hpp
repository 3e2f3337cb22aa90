#pragma once
// The process groups of one terminal session. An interactive shell puts every job into a group
// of its own, so signalling the shell's group reaches the shell alone; a job run under nohup
// also ignores the hang-up that the terminal sends when its shell ends.
#include <sys/types.h>

#include <optional>

namespace qd::pty_detail {

// Signals every process group that has a member in session sid (as /proc lists it), the
// terminal's foreground group first. The session leader itself is not signalled here (its group
// goes through its pidfd), but its group is when other members hold it. A group is signalled
// through a pidfd of one of its members, opened and then checked to still be in the session, so
// a number that has been reused in the meantime reaches nobody. Returns whether any process of
// the session other than the leader is still running.
bool signal_session_groups(pid_t sid, std::optional<pid_t> foreground, int sig);

// Whether any process of session sid other than its leader is still running.
bool session_has_members(pid_t sid);

}  // namespace qd::pty_detail
