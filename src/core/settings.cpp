#include "core/settings.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <set>

#include "core/atomic_write.hpp"
#include "core/file_read.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/utf8_text.hpp"

namespace qd {

namespace {

enum class Kind { Text, OptText, Flag };

struct Field {
  std::string_view key;
  Kind kind;
  std::string AppSettings::*text = nullptr;
  std::optional<std::string> AppSettings::*opt = nullptr;
  bool AppSettings::*flag = nullptr;
};

// The 13 keys in their documented order: the order of the file, of command results and of the
// array form.
const std::array<Field, 13> fields{{
    {"theme", Kind::Text, &AppSettings::theme},
    {"v4RuntimePath", Kind::OptText, nullptr, &AppSettings::v4_runtime_path},
    {"v4GatewayUrl", Kind::OptText, nullptr, &AppSettings::v4_gateway_url},
    {"v4PythonPath", Kind::OptText, nullptr, &AppSettings::v4_python_path},
    {"defaultShell", Kind::OptText, nullptr, &AppSettings::default_shell},
    {"quelmarisCliPath", Kind::OptText, nullptr, &AppSettings::quelmaris_cli_path},
    {"showReportPanel", Kind::Flag, nullptr, nullptr, &AppSettings::show_report_panel},
    {"lastWorkspaceId", Kind::OptText, nullptr, &AppSettings::last_workspace_id},
    {"skyrelUrl", Kind::Text, &AppSettings::skyrel_url},
    {"templateUrl", Kind::Text, &AppSettings::template_url},
    {"comfortPromptEnabled", Kind::Flag, nullptr, nullptr, &AppSettings::comfort_prompt_enabled},
    {"orvikAutoRoute", Kind::Flag, nullptr, nullptr, &AppSettings::orvik_auto_route},
    {"toolsTab", Kind::Text, &AppSettings::tools_tab},
}};

// By name only these two must be given; every other missing key takes the default record's value.
// In the array form the first eight places are required.
bool required_by_name(const Field& f) { return f.key == "theme" || f.key == "showReportPanel"; }
constexpr std::size_t array_required = 8;

Result<void> decode_field(const Field& f, const json& v, AppSettings& out) {
  switch (f.kind) {
    case Kind::Text: {
      TRY(auto t, decode_text(v));
      out.*f.text = std::move(t);
      return {};
    }
    case Kind::OptText: {
      if (v.is_null()) {
        out.*f.opt = std::nullopt;
        return {};
      }
      TRY(auto t, decode_text(v));
      out.*f.opt = std::move(t);
      return {};
    }
    case Kind::Flag: {
      TRY(bool b, decode_bool(v));
      out.*f.flag = b;
      return {};
    }
  }
  return {};
}

Result<AppSettings> decode_object(const json& v) {
  AppSettings out = default_settings();
  for (const Field& f : fields) {
    auto it = v.find(f.key);
    if (it == v.end()) continue;
    TRY_VOID(decode_field(f, *it, out));
  }
  for (const Field& f : fields)
    if (required_by_name(f) && !v.contains(f.key)) return fail("missing field `" + std::string(f.key) + "`");
  return out;
}

Result<AppSettings> decode_array(const json& v) {
  if (v.size() < array_required)
    return fail("invalid length " + std::to_string(v.size()) + ", expected struct AppSettings with 13 elements");
  if (v.size() > fields.size())
    return fail("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
  AppSettings out = default_settings();
  for (std::size_t i = 0; i < v.size(); ++i) TRY_VOID(decode_field(fields[i], v[i], out));
  return out;
}

// The retired template root, with any number of trailing slashes, moves to the current default.
void migrate_template_url(AppSettings& s) {
  std::string_view t = s.template_url;
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t == retired_template_url) s.template_url = std::string(default_template_url);
}

}  // namespace

AppSettings default_settings() { return AppSettings{}; }

ordered_json settings_to_json(const AppSettings& s) {
  ordered_json out = ordered_json::object();
  for (const Field& f : fields) {
    switch (f.kind) {
      case Kind::Text: out[std::string(f.key)] = s.*f.text; break;
      case Kind::OptText: {
        const auto& o = s.*f.opt;
        out[std::string(f.key)] = o ? ordered_json(*o) : ordered_json(nullptr);
        break;
      }
      case Kind::Flag: out[std::string(f.key)] = s.*f.flag; break;
    }
  }
  return out;
}

Result<AppSettings> decode_settings(const json& value) {
  if (value.is_object()) return decode_object(value);
  if (value.is_array()) return decode_array(value);
  return fail("invalid type: " + describe_json_value(value) + ", expected struct AppSettings");
}

Result<AppSettings> parse_settings_file(std::string_view text) {
  // Only the record's own keys count as duplicates; an unknown key is skipped with its value.
  std::set<std::string> seen;
  std::string duplicate;
  auto top_key = [&](const std::string& key) {
    bool known = false;
    for (const Field& f : fields) known = known || f.key == key;
    if (known && !seen.insert(key).second && duplicate.empty()) duplicate = key;
  };
  // The file may have been edited by hand: nested past the reader's depth limit it is not read.
  auto value = parse_json_bounded(text, top_key);
  if (!value) return fail("settings file is not JSON");
  if (!duplicate.empty()) return fail("duplicate field `" + duplicate + "`");
  return decode_settings(*value);
}

std::string encode_settings_file(const AppSettings& settings) {
  return settings_to_json(settings).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::filesystem::path settings_path() {
  if (auto dir = app_data_dir()) return *dir / "settings.json";
  return std::filesystem::path(".") / "settings.json";
}

namespace {

// Through a link as well (a settings file may be kept elsewhere and linked), but only to a
// regular file: the start runs on the GTK thread, which a FIFO would hold for good.
std::expected<std::string, ReadFailure> read_settings_text(const std::filesystem::path& path) {
  return read_regular_file(path, FollowLinks::Yes, max_settings_file_bytes);
}

std::string now_ms_text() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? "0" : std::to_string(ms);
}

// Renames the file aside under a fresh sibling name that says what it is; never over another
// file. Gone meanwhile counts as done: nothing is left to lose.
Result<void> keep_unreadable_aside(const std::filesystem::path& file) {
  const std::string base = file.filename().string() + ".unreadable-" + now_ms_text();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto aside = file.parent_path() / (attempt == 0 ? base : base + "-" + std::to_string(attempt));
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      log_line("settings: the file that could not be read was kept as " + aside.filename().string());
      return {};
    }
    if (errno == ENOENT || errno == ENOTDIR) return {};
    if (errno != EEXIST) return fail(os_error_text(errno));
  }
  return fail(os_error_text(EEXIST));
}

}  // namespace

void load_settings(SettingsSlot& slot) {
  const auto path = settings_path();
  auto text = read_settings_text(path);
  const bool present = text || text.error().kind != ReadFailureKind::Missing;
  // Where only the kept-aside copy is left (a save cut off in a way that took the name with it,
  // or a hand that moved the file), it holds the user's last committed settings.
  if (!present) {
    auto previous = path;
    previous += ".previous";
    text = read_settings_text(previous);
  }
  std::optional<AppSettings> parsed;
  if (text && is_valid_utf8(*text))
    if (auto record = parse_settings_file(*text)) parsed = std::move(*record);
  std::lock_guard lock(slot.mutex);
  if (!parsed) {
    if (present) slot.unreadable_file = path;
    return;
  }
  migrate_template_url(*parsed);
  slot.value = std::move(*parsed);
}

AppSettings settings_get(SettingsSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.value;
}

Result<AppSettings> apply_settings(SettingsSlot& slot, AppSettings settings) {
  {
    std::lock_guard lock(slot.mutex);
    slot.value = settings;
  }
  TRY_VOID(write_settings_file(slot));
  return settings;
}

Result<void> write_settings_file(SettingsSlot& slot) {
  const std::filesystem::path path = settings_path();
  std::string text;
  std::optional<std::filesystem::path> unreadable;
  {
    std::lock_guard lock(slot.mutex);
    text = encode_settings_file(slot.value);
    unreadable = slot.unreadable_file;
  }
  if (unreadable) {
    if (auto kept = keep_unreadable_aside(*unreadable); !kept)
      return fail("Failed to stage existing settings: " + kept.error());
    std::lock_guard lock(slot.mutex);
    slot.unreadable_file.reset();
  }
  // The settings hold no secrets: the file gets the bits of any new file (0666 less the umask).
  // The temporary name stays the same for the whole process, so a save that failed part-way is
  // cleared by the next one rather than piling up.
  ReplaceOptions options;
  options.mode = 0666;
  options.temp_name = ".settings." + std::to_string(::getpid()) + ".tmp";
  options.keep_previous = true;
  auto written = replace_file(path, text, options);
  if (written) return {};
  const ReplaceFailure& f = written.error();
  switch (f.step) {
    case ReplaceStep::Path: return fail("Invalid settings path");
    case ReplaceStep::Stage: return fail("Failed to stage existing settings: " + os_error_text(f.err));
    case ReplaceStep::Commit: return fail("Failed to commit settings: " + os_error_text(f.err));
    case ReplaceStep::Folder:
    case ReplaceStep::Create:
    case ReplaceStep::Write: break;
  }
  return fail(os_error_text(f.err));
}

}  // namespace qd
