#pragma once
// Leased, size-budgeted private work folders in the runtime area's "runs" folder, and the two
// measuring primitives (usage walk, free-space check) that the artifact store and supervision use.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qd {

inline constexpr std::uint64_t max_run_reservation_bytes = 4294967296;  // also the cap on all live runs
inline constexpr std::uint64_t min_free_disk_bytes = 1073741824;
inline constexpr std::uint64_t usage_walk_max_entries = 100000;
inline constexpr const char* run_lease_file_name = ".quelmaris-drelvaunt-run";
inline constexpr const char* run_work_folder_name = "work";

// A run owned by the caller; dropping it deletes its folder (release_run). The run folder holds
// the ownership lease and the folder the work goes in; callers are handed only the latter (a
// child's temporary folder, a project copy), so a child that empties or deletes what it was given
// never touches the lease that tells other allocations the run is live.
class RunAllocation {
 public:
  // `run_folder` is the leased folder in runs; the work goes in its folder "work".
  RunAllocation(std::filesystem::path run_folder, std::uint64_t reserved_max_bytes)
      : folder_(std::move(run_folder)), work_(folder_ / run_work_folder_name), reserved_max_bytes_(reserved_max_bytes) {}
  RunAllocation(RunAllocation&& other) noexcept;
  RunAllocation& operator=(RunAllocation&& other) noexcept;
  RunAllocation(const RunAllocation&) = delete;
  RunAllocation& operator=(const RunAllocation&) = delete;
  ~RunAllocation();

  // The private folder to work in, inside the run folder.
  const std::filesystem::path& path() const { return work_; }
  // The leased folder in runs, measured against the reservation.
  const std::filesystem::path& run_folder() const { return folder_; }
  std::uint64_t reserved_max_bytes() const { return reserved_max_bytes_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path work_;
  std::uint64_t reserved_max_bytes_ = 0;
};

// Allocates a run folder "<kind>-<32 hex digits>" with its lease and its private work folder,
// under the run-allocation lock, after reaping runs whose owner is gone and checking the 4 GiB cap
// and the disk headroom. It also deletes, after the lock, trash that no live process is deleting
// (a crash's leftovers). This process's own live runs are known by their folder's identity: one
// whose lease was removed or altered counts with its own reservation and gets its lease back,
// and is never reaped or refused on its lease's word.
Result<RunAllocation> allocate_run(std::string_view kind, std::uint64_t reserved_max_bytes);

// The bytes used in the run folder, or a message when it exceeds its reservation, holds a link or
// anything but files and folders, or the disk is nearly full.
Result<std::uint64_t> check_run_quota(const RunAllocation& run);

// Fails unless the file system holding `path` has `reserve` + 1 GiB free for unprivileged users.
Result<void> check_disk_headroom(const std::filesystem::path& path, std::uint64_t reserve);

// What a usage walk does with a symbolic link. Run folders refuse them; a watched project tree
// (node_modules/.bin is all links) counts each link by its own size and never follows it.
enum class LinkEntries { Refuse, CountOwnSize };

// Total apparent size of the regular files below `path`, walking at most `max_entries` entries;
// past them "Drelvaunt runtime entry limit is exhausted (more than N files and folders below P)".
Result<std::uint64_t> measure_usage(const std::filesystem::path& path, std::uint64_t max_entries,
                                    LinkEntries links = LinkEntries::Refuse);

// Creates "<prefix><32 hex digits>" in `parent` (created when missing) and makes it 0700.
Result<std::filesystem::path> create_unique_dir(const std::filesystem::path& parent, std::string_view prefix);

// Writes the four lease lines to a newly created lease file and flushes it; the errno text on failure.
Result<void> write_run_lease(int fd, std::uint32_t pid, std::uint64_t identity, std::uint64_t reserved_max_bytes);

// Deletes the run's folder when it still is a leased folder inside the runs area: moved out of
// runs into the area's "trash" under the run-allocation lock, then deleted without it. When the
// lock cannot be had the folder stays, leased, until the next allocation of this process. The
// folder this process allocated is deleted too when its lease is missing; one whose lease was
// replaced by something else is left in place and goes at the next allocation of this process.
void release_run(const RunAllocation& run);

}  // namespace qd
