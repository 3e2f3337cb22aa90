#pragma once
// The campaign worker's state file: one JSON document in the application data folder, bounded in
// size, saved through a pending sibling and a rename, never rewritten when it cannot be read.
// The pairing token of the device interface lives in the vault, not in the file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "core/result.hpp"
#include "native_social/social_state.hpp"

namespace qd::social {

inline constexpr std::uint64_t max_device_state_bytes = 4194304;
inline constexpr std::string_view device_token_account = "ostrel-device";

inline constexpr std::string_view state_too_large_message =
    "Local publication state is too large. Review it before continuing.";
inline constexpr std::string_view state_needs_recovery_message =
    "Local publication state needs recovery; automatic publishing is paused.";
inline constexpr std::string_view state_save_too_large_message = "Publication history exceeded the local state limit.";
inline constexpr std::string_view invalid_device_state_message = "Invalid device state.";
inline constexpr std::string_view invalid_state_update_message = "Invalid state update.";
inline constexpr std::string_view invalid_state_selection_message = "Invalid state selection.";
inline constexpr std::string_view invalid_state_key_message = "Invalid state key.";
inline constexpr std::string_view unsupported_state_key_message = "Unsupported state key.";

// The eight members the console may set or remove.
bool is_device_state_key(std::string_view key);

// <app data>/social-automation/device-state.json; the folder is made on every call.
Result<std::filesystem::path> device_state_path();

// The document as stored: {} when there is no file, any JSON value otherwise.
Result<json> load_device_state();

// Writes the document compact with sorted keys. A text pairing.token is moved into the vault
// first (kept there when the vault has one already) and never reaches the file; a vault fault
// fails the save before anything is written.
Result<void> save_device_state(json value);

// The load's failure, for the start-up log; changes nothing on disk.
std::optional<std::string> check_worker_recovery();

// The host-bridge actions; each holds the storage lock for its whole run.
Result<json> storage_get(NativeSocialState& state);
Result<void> storage_set(NativeSocialState& state, const json& data);
Result<void> storage_remove(NativeSocialState& state, const json& data);

// The device interface's credential, read under the storage lock and released before returning:
// none unless the stored document holds a pairing; then the vault entry, else a token left in
// the file by an older version.
Result<std::optional<std::string>> read_pairing_token(NativeSocialState& state);

}  // namespace qd::social
