/*
 * Resets a forked child's inherited signal state and file mask before exec, or reports a failed
 * step and exits.
 */
#include "core/child_setup.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "core/file_modes.hpp"

namespace qd::child_setup {

void default_signal_actions() {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
}

void reset_inherited_state() {
  default_signal_actions();
  sigset_t none;
  // Signals are unblocked only after the actions are reset, so one held back until now cannot run
  // an inherited handler.
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  restore_user_creation_mask();
}

void report_failure_and_exit(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace qd::child_setup
