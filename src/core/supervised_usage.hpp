#pragma once
// What the processes of one supervised run hold beyond their files: memory, and the disk space of
// files they deleted while keeping them open or mapped (gone from every folder walk, but not
// from the disk until the last holder lets go).
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace qd {

// `root` and every process below it, found through each process's parent in /proc (a pid
// namespace inside the run changes nothing: its processes keep their pids here).
std::vector<pid_t> process_tree(pid_t root);

struct HeldUsage {
  // Resident anonymous and shared memory and swap of every process, plus the memory files
  // (memfd) they hold open. Pages two processes share count twice: the count errs towards
  // the bound, never away from it.
  std::uint64_t memory_bytes = 0;
  // Allocated bytes of regular files on the device `disk` that no folder lists any more and that
  // one of the processes holds open or mapped, each file once.
  std::uint64_t deleted_file_bytes = 0;
};

// Processes that end while they are read are skipped. Without `disk` no deleted file is looked for.
HeldUsage measure_held(const std::vector<pid_t>& pids, std::optional<dev_t> disk);

}  // namespace qd
