#pragma once
// How old a file is by its modification time, for judging leftovers (a stale lock, an abandoned
// run folder) by the same clock everywhere.
#include <sys/stat.h>

#include <chrono>
#include <optional>

namespace qd {

// Whole seconds from a modification time to `now`, rounded down; none when it lies after `now`
// (a clock set back, or a time stamp planted in the future, proves nothing about age).
inline std::optional<long long> age_seconds(
    const struct timespec& mtime, std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
  const auto then = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(mtime.tv_sec) +
                                                                      std::chrono::nanoseconds(mtime.tv_nsec)));
  if (then > now) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

}  // namespace qd
