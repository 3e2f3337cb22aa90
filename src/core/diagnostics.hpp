#pragma once
// The support file: one JSON document describing this installation for a support request. It
// holds no token, password or provider key.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json_record.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"

namespace qd {

// What the export reports besides what it reads itself (clock, log, PATH, folders).
struct DiagnosticsInputs {
  AppSettings settings;
  std::size_t workspace_count = 0;
};

inline constexpr std::size_t diagnostics_log_tail_bytes = 1048576;

// The report for a creation time and correlation id; keys sorted by byte order at every level.
json build_diagnostics_report(const DiagnosticsInputs& inputs, std::int64_t created_at_unix,
                              const std::string& correlation_id);

// The download folder as the desktop's user-folder settings name it, when they name one.
std::optional<std::filesystem::path> user_download_dir();

// Writes "quelmaris-drelvaunt-support-<seconds>.json" to the download folder, else the
// application data folder, logs the export and returns the file's path.
Result<std::string> export_diagnostics(const DiagnosticsInputs& inputs);

}  // namespace qd
