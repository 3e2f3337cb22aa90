#pragma once
// The user's settings: one record of 13 keys, kept in AppState behind its own lock and on disk as
// "settings.json" in the application data folder.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "build_config.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"

namespace qd {

// Built-in service addresses, from the build settings of the Skyrel and Tarsk origins (the
// maker's hosts under the reserved .example domain by default).
inline constexpr std::string_view default_skyrel_url = build::skyrel_origin;
inline constexpr std::string_view default_template_url = build::template_service_url;
// The template service's former root address; a stored copy of it is moved to the default.
inline constexpr std::string_view retired_template_url = "https://templates.quelmaris.example";

struct AppSettings {
  std::string theme = "quelmaris-dark";
  std::optional<std::string> v4_runtime_path;
  std::optional<std::string> v4_gateway_url;
  std::optional<std::string> v4_python_path;
  // Stored and sent to the front end, but read by nothing: a session that names no program gets
  // the shell the pty module chooses, whatever this holds.
  std::optional<std::string> default_shell;
  std::optional<std::string> quelmaris_cli_path;
  bool show_report_panel = true;
  std::optional<std::string> last_workspace_id;
  std::string skyrel_url{default_skyrel_url};
  std::string template_url{default_template_url};
  bool comfort_prompt_enabled = true;
  bool orvik_auto_route = true;
  std::string tools_tab = "report";

  bool operator==(const AppSettings&) const = default;
};

// The AppState part that holds the current record.
struct SettingsSlot {
  std::mutex mutex;
  AppSettings value;
  // A settings file that was there at load but gave no record: moved aside under a name that
  // says so before the first save replaces it, so the user's own values are never lost.
  std::optional<std::filesystem::path> unreadable_file;
};

// No real settings file comes near this: 13 keys, the longest of them paths (4 KiB at most
// each). It bounds what a file planted or swapped under that name can make the start read.
inline constexpr std::uint64_t max_settings_file_bytes = 1024 * 1024;

AppSettings default_settings();

// The record as a JSON object with its keys in the documented order, absent texts as null.
ordered_json settings_to_json(const AppSettings& settings);
// The reader of the command argument: an object, or an array of the values in key order.
// Failures carry the reader's message ("missing field `theme`", "invalid length 3, ...").
Result<AppSettings> decode_settings(const json& value);
// The reader of the file's text: the same rules, plus one JSON value with only white space after
// it and no key given twice.
Result<AppSettings> parse_settings_file(std::string_view text);
// The file's pretty form, with no line break after the closing brace.
std::string encode_settings_file(const AppSettings& settings);

// "settings.json" in the application data folder, else in the working folder.
std::filesystem::path settings_path();

// Replaces the record with the file's when it decodes; otherwise the record keeps what it held.
// Never fails and reports nothing; a file that is there and gives no record is noted for the
// next save to keep aside. A FIFO, a device or a file over max_settings_file_bytes is never read.
void load_settings(SettingsSlot& slot);
AppSettings settings_get(SettingsSlot& slot);
// Replaces the record in memory, then writes the file. Memory stays replaced when the file fails.
Result<AppSettings> apply_settings(SettingsSlot& slot, AppSettings settings);
// Writes the record that is in memory now, setting the old file aside while the new one commits.
// A file load could not use is first renamed to "settings.json.unreadable-<ms>" (never over
// another file); when that fails nothing is replaced.
Result<void> write_settings_file(SettingsSlot& slot);

}  // namespace qd
