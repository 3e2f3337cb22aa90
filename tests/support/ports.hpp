#pragma once
// Loopback ports and listeners for tests of peers, there or not.
#include <cstdint>
#include <string>

namespace qd::test {

// A loopback port nothing listens on: bound for a moment and let go.
std::uint16_t unused_loopback_port();

// A close-on-exec socket listening on a loopback port the kernel chose, which goes to
// `port`; -1 (and the port left alone) when any step fails.
int listen_on_loopback(int backlog, std::uint16_t& port);

// A close-on-exec Unix socket listening at `address` (a leading NUL makes it abstract); -1 when
// it cannot listen.
int listen_unix(const std::string& address, int backlog = 8);

}  // namespace qd::test
