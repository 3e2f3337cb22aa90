#pragma once
// Process file descriptors: the one way this module signals a process or its group, so that a
// number the kernel has handed to another process in the meantime reaches nobody.
#include <sys/types.h>

namespace qd::pty_detail {

int pidfd_open(pid_t pid);

// Signals the process the descriptor holds.
bool pidfd_signal(int pidfd, int sig);

enum class GroupSignal {
  Sent,
  Gone,         // the process, and so the group it leads or belongs to, has ended
  Unsupported,  // a kernel before 6.9 (Debian 12 ships 6.1): the caller must use kill(-pgrp)
};

// Signals the whole process group of the process the descriptor holds.
GroupSignal pidfd_signal_group(int pidfd, int sig);

// Makes pidfd_signal_group answer Unsupported as an older kernel does, so that the tests of
// this machine's newer kernel run the fallback path too. For tests only.
void use_group_signal_fallback(bool on);

}  // namespace qd::pty_detail
