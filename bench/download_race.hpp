#pragma once
// What the download benchmarks share: the curl tool fetching the same loopback URL, then
// sha256sum and sync of the file it wrote, as the yardstick, with the test CA trusted.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "measure.hpp"

namespace qd::bench {

// Trusts the test CA in ca_pem and goes straight to loopback, past any proxy of the environment.
void trust_test_ca(const std::filesystem::path& ca_pem);

struct CurlRun {
  double seconds = 0;          // curl, sha256sum and sync, end to end
  double curl_peak_mib = 0;    // the curl process's peak resident size
};

// curl saving url (host:443 routed to 127.0.0.1:port, trusting ca_pem) to `saved`, then
// sha256sum and sync of that file, each a process of its own started directly (no shell);
// nothing when any step fails. `saved` is removed.
std::optional<CurlRun> time_curl_fetch(const std::string& url, const std::string& host, std::uint16_t port,
                                       const std::filesystem::path& ca_pem, const std::filesystem::path& saved);

}  // namespace qd::bench
