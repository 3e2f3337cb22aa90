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

namespace qd {

// Sandbox: a copy in a run folder, dependencies installed there, npm confined to the copy, disk
// growth watched; refused when bubblewrap cannot start. Direct: the scripts run in the project
// folder itself with what it has installed.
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
};

inline constexpr const char* sandbox_block_prefix = "[isolated project] ";

// The scripts' output blocks joined by an empty line, or one explanatory message; a failure is a
// message the caller returns as it is.
Result<StabilizeResult> run_workspace_stabilize(std::string_view root_path, ValidationMode mode,
                                                const ValidationLimits& limits = {});

}  // namespace qd
