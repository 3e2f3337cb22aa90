#pragma once
// Validation of a project before automated changes are accepted: its lint, typecheck, check and
// build scripts run with npm, normally in a copy of the project inside a private run folder of
// the runtime area, with dependencies installed there from the lock file without install scripts,
// npm confined under bubblewrap to that copy and its own temporary folder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "core/result.hpp"
#include "core/supervised.hpp"

namespace qd {

// Sandbox: a copy in a run folder, dependencies installed there, npm confined to the copy, disk
// growth watched; refused when bubblewrap (or, for an installation, slirp4netns) cannot start.
// Direct: the scripts run in the project folder itself with what it has installed, confined to
// it where bubblewrap starts. In both the scripts run without the network and under a memory
// bound; the installation, under the same bound, reaches the registry through a network of its
// own, which leads to the internet but not to this machine.
enum class ValidationMode { Sandbox, Direct };

struct StabilizeResult {
  bool success = false;
  std::string output;
};

// {"success", "output"} in that order.
ordered_json encode_stabilize_result(const StabilizeResult& r);

inline constexpr std::uint64_t stabilize_run_reservation_bytes = 1342177280;

// The memory bound of npm in a validation, by the machine's physical memory: half of it, in whole
// MiB, never less than 1.5 GiB. A bundler or type check of a real project takes gigabytes on a
// machine that has them; a project's code must not take the user's whole machine.
inline constexpr std::uint64_t validation_memory_floor_bytes = 1610612736;
std::uint64_t validation_memory_bound(std::uint64_t physical_bytes);
// The same for this machine.
std::uint64_t validation_memory_bound();

// The origin (scheme://host:port/, without credentials) of an http(s) URL whose host is this
// machine: localhost and the names below it, 127.0.0.0/8, ::1; none for any other. A registry
// there is out of the isolated installation's reach.
std::optional<std::string> local_registry_origin(std::string_view url);

// The last line of the output of a script that failed: it may have needed what it cannot have.
inline constexpr const char* sandbox_script_failure_note =
    "Validation scripts run without network access and see only the isolated copy of the project.";
inline constexpr const char* direct_script_failure_note = "Validation scripts run without network access.";

struct ValidationLimits {
  std::uint64_t install_seconds = 300;
  std::uint64_t script_seconds = 600;
  // Growth of the run folder while npm runs (sandbox mode only).
  std::uint64_t growth_bytes = 1073741824;
  // Memory of all the processes of one script, or of the installation, together.
  std::uint64_t script_memory_bytes = validation_memory_bound();
  // Each of the memory file systems the confined scripts get as /tmp and /dev/shm.
  std::uint64_t tmpfs_bytes = confined_tmpfs_default_bytes;
};

inline constexpr const char* sandbox_block_prefix = "[isolated project] ";

// The scripts' output blocks joined by an empty line, or one explanatory message; a failure is a
// message the caller returns as it is.
Result<StabilizeResult> run_workspace_stabilize(std::string_view root_path, ValidationMode mode,
                                                const ValidationLimits& limits = {});

}  // namespace qd
