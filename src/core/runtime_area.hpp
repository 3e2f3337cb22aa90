#pragma once
// The private per-user runtime area: its root, the identity of a process instance, the named
// lock files that serialise changes to the area between threads and processes, and the log path.
// Everything reads the environment and the disk on every call; nothing is cached.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qd {

// The canonical root of the runtime area, created when missing and made private (0700).
Result<std::filesystem::path> runtime_root();

// Start time of process `pid` in clock ticks since boot (field 22 of /proc/<pid>/stat); together
// with the pid it names one process instance, so a recycled pid gets a different identity.
std::optional<std::uint64_t> process_identity(pid_t pid);
// The start time parsed from the text of a stat file; none when it is not there.
std::optional<std::uint64_t> parse_process_identity(std::string_view stat_text);

// True when a process with that id exists, whether or not this user may signal it.
bool pid_alive(std::uint64_t pid);

// Holds one named area lock; dropping it deletes the lock file.
class RuntimeAreaLock {
 public:
  explicit RuntimeAreaLock(std::filesystem::path file) : file_(std::move(file)) {}
  RuntimeAreaLock(RuntimeAreaLock&& other) noexcept : file_(std::move(other.file_)) { other.file_.clear(); }
  RuntimeAreaLock& operator=(RuntimeAreaLock&& other) noexcept;
  RuntimeAreaLock(const RuntimeAreaLock&) = delete;
  RuntimeAreaLock& operator=(const RuntimeAreaLock&) = delete;
  ~RuntimeAreaLock();

  const std::filesystem::path& file() const { return file_; }

 private:
  void release();
  std::filesystem::path file_;
};

// Takes the lock file ".<name>.lock" in the root, taking over a lock left by a process that is
// gone once it is older than 300 seconds. Gives up with "Drelvaunt runtime area is busy".
Result<RuntimeAreaLock> lock_runtime_area(std::string_view name);

// "drelvaunt.log" in the folder "logs" of the root; the folder is created, the file is not.
Result<std::filesystem::path> log_file_path();

// Only ASCII letters, digits and "-", at most the first 32 of them (run kinds, area names).
std::string sanitize_area_name(std::string_view text);

}  // namespace qd
