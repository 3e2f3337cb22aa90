#pragma once
// What the download benchmarks share: timing and memory readings of this process, and the curl
// tool fetching the same loopback URL (then sha256sum and sync of the file) as the yardstick.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qd::bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);
double median(std::vector<double> v);

// A "<field> <n> kB" line of /proc/self/status, in KiB; -1 when it is missing.
long status_kib(const char* field);

// The growth of this process's peak resident size from construction to times(), as a multiple
// of `bytes`: the peak is reset to the current size first, so an earlier run's peak never counts.
class PeakGrowth {
 public:
  PeakGrowth();
  double times(std::uint64_t bytes) const;

 private:
  long before_kib_ = 0;
};

// Trusts the test CA in ca_pem and goes straight to loopback, past any proxy of the environment.
void trust_test_ca(const std::filesystem::path& ca_pem);

// Seconds curl takes to save url (host:443 routed to 127.0.0.1:port, trusting ca_pem) to
// `saved`, digest it with sha256sum and sync it; nothing when any step fails. `saved` is removed.
std::optional<double> time_curl_fetch(const std::string& url, const std::string& host, std::uint16_t port,
                                      const std::filesystem::path& ca_pem, const std::filesystem::path& saved);

}  // namespace qd::bench
