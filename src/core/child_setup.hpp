#pragma once
// What every program the app starts is given between fork and exec, kept in one place for the
// terminal sessions and the supervised runs alike. The app runs many threads, so a forked child
// may make async-signal-safe calls only: everything here is one.

namespace qd::child_setup {

// Every signal's action back to the default. Ignored signals stay ignored across an exec (the
// app ignores a broken pipe) and handlers are GLib's and the runtime's, none of them the program's.
void default_signal_actions();

// The state a program expects to start with: default signal actions, no signal blocked, and the
// user's own file-creation mask (the app's is stricter).
void reset_inherited_state();

// Hands the parent the errno of the step that failed, over the close-on-exec report pipe, and
// ends the child the way a failed exec does in a shell.
[[noreturn]] void report_failure_and_exit(int report_fd, int err);

}  // namespace qd::child_setup
