#pragma once
// Readings every benchmark program takes: wall time, medians, and this process's memory.
#include <chrono>
#include <cstdint>
#include <vector>

namespace qd::bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);
// The middle value (the upper one of an even count); v must not be empty.
double median(std::vector<double> v);

// A "<field> <n> kB" line of /proc/self/status, in KiB; -1 when it is missing.
long status_kib(const char* field);

// The growth of this process's peak resident size from construction to times(), as a multiple
// of `bytes`: the peak is reset to the current size first, so an earlier run's peak never counts.
class PeakGrowth {
 public:
  PeakGrowth();
  double times(std::uint64_t bytes) const;
  // The same growth in MiB.
  double mib() const;

 private:
  long before_kib_ = 0;
};

}  // namespace qd::bench
