/*
 * Times runs on the steady clock and reads this process's memory from procfs. Constructing a
 * PeakGrowth resets the kernel's peak and stores a baseline, which times() and mib() subtract from
 * the peak they read afresh on each call.
 */
#include "measure.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace qd::bench {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

PeakGrowth::PeakGrowth() {
  // "5" resets VmHWM to the current resident size.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  before_kib_ = status_kib("VmRSS:");
}

double PeakGrowth::times(std::uint64_t bytes) const {
  // The result is in multiples of bytes, which must not be zero: 1,024 KiB of growth over 524,288
  // bytes gives 2.0.
  return static_cast<double>(status_kib("VmHWM:") - before_kib_) * 1024.0 / static_cast<double>(bytes);
}

double PeakGrowth::mib() const { return static_cast<double>(status_kib("VmHWM:") - before_kib_) / 1024.0; }

}  // namespace qd::bench
