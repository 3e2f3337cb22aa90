#pragma once
// Validation of a project before automated changes are accepted: its lint, typecheck, check and
// build scripts run with npm, normally in a copy of the project inside a private run folder of
// the runtime area, with dependencies installed there from the lock file without install scripts,
// npm confined under bubblewrap to that copy and its own temporary folder.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "core/result.hpp"
#include "core/supervised.hpp"

namespace qd {

// Sandbox: a copy in a run folder, dependencies installed there, npm confined to the copy, disk
// growth watched; refused when bubblewrap cannot start. Direct: the scripts run in the project
// folder itself with what it has installed, confined to it where bubblewrap starts. In both the
// scripts run without the network (only the installation reaches the registry) and under a
// memory bound.
enum class ValidationMode { Sandbox, Direct };

struct StabilizeResult {
  bool success = false;
  std::string output;
};

// {"success", "output"} in that order.
ordered_json encode_stabilize_result(const StabilizeResult& r);

inline constexpr std::uint64_t stabilize_run_reservation_bytes = 1342177280;

struct ValidationLimits {
  std::uint64_t install_seconds = 300;
  std::uint64_t script_seconds = 600;
  // Growth of the run folder while npm runs (sandbox mode only).
  std::uint64_t growth_bytes = 1073741824;
  // Memory of all the processes of one script together; a type check or bundle of a large
  // project stays well below it.
  std::uint64_t script_memory_bytes = 1610612736;
  // Each of the memory file systems the confined scripts get as /tmp and /dev/shm.
  std::uint64_t tmpfs_bytes = confined_tmpfs_default_bytes;
};

inline constexpr const char* sandbox_block_prefix = "[isolated project] ";

// The scripts' output blocks joined by an empty line, or one explanatory message; a failure is a
// message the caller returns as it is.
Result<StabilizeResult> run_workspace_stabilize(std::string_view root_path, ValidationMode mode,
                                                const ValidationLimits& limits = {});

}  // namespace qd
