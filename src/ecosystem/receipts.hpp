#pragma once
// Receipts of agent runs in the activity history `activity/runs.json`, and the two small helpers
// the account services share: the wall clock in milliseconds and this process's session id.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"
#include "core/result.hpp"

namespace qd::ecosystem {

inline constexpr std::string_view invalid_receipt_text = "Invalid activity receipt.";
inline constexpr std::string_view history_too_large_text =
    "Activity history exceeds the supported size. Export it before continuing.";
inline constexpr std::string_view history_recovery_text =
    "Activity history needs recovery; the original file was preserved.";
inline constexpr std::string_view foreign_run_text =
    "This run belongs to a different project or application session.";

inline constexpr std::size_t max_history_bytes = 4 * 1024 * 1024;
inline constexpr std::size_t max_history_runs = 200;
inline constexpr std::size_t max_title_bytes = 500;
inline constexpr std::size_t max_workspace_bytes = 4096;
inline constexpr std::size_t max_summary_bytes = 12000;

struct LocalRun {
  std::string id;
  std::string title;
  std::string workspace;
  std::string status;
  std::string summary;
  std::uint64_t updated_at = 0;
  std::string session;
  bool operator==(const LocalRun&) const = default;
};

// An object with exactly the record's members (`updatedAt` and `session` may be left out), or an
// array of the seven values in record order. Anything else, an unknown member included, is
// refused with the reader's message.
Result<LocalRun> decode_local_run(const json& value);
// The record's members in their documented order.
ordered_json local_run_to_json(const LocalRun& run);

// The limits, the id's form and the status; "Invalid activity receipt." when one is wrong.
Result<void> check_local_run(const LocalRun& run);

// Wall-clock milliseconds since the epoch (truncated); 0 before the epoch.
std::uint64_t now_ms();
// A version-4 UUID made the first time it is asked for, the same for the life of the process.
const std::string& application_session_id();
// Guards every read-modify-write of runs.json and every read of it.
std::mutex& activity_history_lock();

// The file's path; creates the folder `activity` on the way (the system's error text when it
// cannot, or when there is no data folder).
Result<std::filesystem::path> activity_runs_path();
// The stored receipts, newest first; [] without a file. Call it under activity_history_lock.
Result<std::vector<LocalRun>> load_activity_runs();
// The same list as the reader keeps it: one object for as long as the file holds the same
// receipts, so a caller may keep what it made of them. Call it under activity_history_lock.
Result<std::shared_ptr<const std::vector<LocalRun>>> load_held_activity_runs();
// How many times load_activity_runs went to the file, for the tests and benches that check that
// an unchanged history is not read again.
std::uint64_t activity_history_reads();
// The file's text for these receipts: pretty-printed, at most 200 of them, and the oldest left
// out as long as the text would not fit in the reader's 4 MiB.
std::string encode_activity_runs(std::vector<LocalRun>& runs);

// Stores the checked receipt for this session (the caller has passed the window guard).
Result<void> record_local_run(LocalRun run);

}  // namespace qd::ecosystem
