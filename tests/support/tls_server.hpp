#pragma once
// The start-up the loopback HTTPS fakes share: an httplib TLS server from a test certificate,
// bound to a free port on 127.0.0.1 and serving on a thread of its own.
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "core/result.hpp"
#include "support/test_ca.hpp"

namespace httplib {
class SSLServer;
}

namespace qd::test {

// A server holding cert and its key; nullptr when either does not load.
std::unique_ptr<httplib::SSLServer> tls_server(const Certificate& cert);

// Binds server (its routes set) to a free port on 127.0.0.1 and runs its loop on `thread`,
// coming back once it listens. `who` names the server in the failure, e.g. "the fake".
Result<std::uint16_t> serve_on_loopback(httplib::SSLServer& server, std::thread& thread, std::string_view who);

}  // namespace qd::test
