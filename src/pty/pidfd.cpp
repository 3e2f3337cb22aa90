/*
 * Makes the pidfd system calls through syscall(), which returns -1 and sets errno on failure. Both
 * signalling functions go through send, and the group one turns the outcome into a GroupSignal. A
 * process-wide flag can make it answer before the kernel is asked.
 */
#include "pty/pidfd.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qd::pty_detail {
namespace {

// PIDFD_SIGNAL_PROCESS_GROUP: kernels from 6.9 on signal the group of the pidfd's process;
// older ones answer EINVAL.
constexpr unsigned kPidfdSignalProcessGroup = 1U << 2;

std::atomic<bool> fallback_forced{false};

int send(int pidfd, int sig, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags));
}

}  // namespace

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool pidfd_signal(int pidfd, int sig) { return send(pidfd, sig, 0) == 0; }

GroupSignal pidfd_signal_group(int pidfd, int sig) {
  if (fallback_forced.load(std::memory_order_relaxed)) return GroupSignal::Unsupported;
  if (send(pidfd, sig, kPidfdSignalProcessGroup) == 0) return GroupSignal::Sent;
  // Reads the errno left by send, so no other call may come between them.
  return errno == EINVAL ? GroupSignal::Unsupported : GroupSignal::Gone;
}

void use_group_signal_fallback(bool on) { fallback_forced.store(on, std::memory_order_relaxed); }

}  // namespace qd::pty_detail
