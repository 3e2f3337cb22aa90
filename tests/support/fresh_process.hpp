#pragma once
// A test body in a process of its own: for state a process keeps for good (the first session bus
// it connects to, libsecret's defaults) or changes for good (a mount namespace).
#include <functional>

namespace qd::test {

// Runs body in a fresh copy of the test binary (gtest's threadsafe death-test child) and fails
// the calling test when a check inside body failed, with that check's message. A death-test child
// reports none of its own checks, so they are caught here and written to its error output, which
// the failure then shows. What body prints to standard output appears as it runs.
void in_fresh_process(const std::function<void()>& body);

}  // namespace qd::test
