#pragma once
// Loopback ports for tests of peers that are not there.
#include <cstdint>

namespace qd::test {

// A loopback port nothing listens on: bound for a moment and let go.
std::uint16_t unused_loopback_port();

}  // namespace qd::test
