#include "core/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "core/executable_lookup.hpp"
#include "core/file_modes.hpp"
#include "core/file_read.hpp"
#include "core/log.hpp"
#include "core/app_info.hpp"
#include "core/paths.hpp"
#include "core/runtime_area.hpp"
#include "core/text_cut.hpp"
#include "core/utf8_text.hpp"
#include "core/uuid.hpp"
#include "core/write_all.hpp"

namespace qd {

namespace {

constexpr const char* no_log_text = "No diagnostic log was found.";
constexpr const char* privacy_text = "No Quelmaris auth token, password, or BYOK API key is included.";

std::string correlation_id_for(std::int64_t seconds) {
  return "dv-" + std::to_string(seconds) + "-" + new_uuid_v4_hex();
}

// The last bytes of the log, read from the end so a large log is not read whole.
std::string log_tail() {
  auto path = log_file_path();
  if (!path) return no_log_text;
  // Through the shared reader: the open never waits, so a FIFO under the log's name cannot hold
  // the export, and anything but a regular file is no log.
  auto bytes = read_regular_file_tail(*path, FollowLinks::Yes, diagnostics_log_tail_bytes);
  if (!bytes) return no_log_text;
  return utf8_lossy(*bytes);
}

// One value of user-dirs.dirs: "$HOME/rel" or "/abs", in double quotes, backslash escapes.
std::optional<std::filesystem::path> user_dirs_value(std::string_view raw, const std::filesystem::path& home) {
  if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
  std::string value;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      value += raw[++i];
      continue;
    }
    if (raw[i] == '"') break;
    value += raw[i];
  }
  std::filesystem::path dir;
  if (value.rfind("$HOME", 0) == 0) {
    std::string rel = value.substr(5);
    if (!rel.empty() && rel.front() != '/') return std::nullopt;
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    // A folder set to the home folder itself means the user turned it off.
    if (rel.empty()) return std::nullopt;
    dir = home / rel;
  } else if (!value.empty() && value.front() == '/') {
    dir = value;
  } else {
    return std::nullopt;
  }
  return dir;
}

}  // namespace

std::optional<std::filesystem::path> user_download_dir() {
  auto config = user_config_dir();
  auto home = home_dir();
  if (!config || !home) return std::nullopt;
  // The desktop writes a few hundred bytes here; anything else under that name (a FIFO, a device,
  // a huge file) is no folder list and must not hold the export.
  auto text = read_regular_file(*config / "user-dirs.dirs", FollowLinks::Yes, 64 * 1024);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::optional<std::filesystem::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trim_white_space(line);
    if (l.rfind("XDG_DOWNLOAD_DIR", 0) != 0) continue;
    l.remove_prefix(16);
    l = trim_white_space(l);
    if (l.empty() || l.front() != '=') continue;
    l.remove_prefix(1);
    found = user_dirs_value(trim_white_space(l), *home);
  }
  return found;
}

json build_diagnostics_report(const DiagnosticsInputs& inputs, std::int64_t created_at_unix,
                              const std::string& correlation_id) {
  // Same values as settings_get answers; the report's own object type sorts the keys.
  json settings = json::parse(settings_to_json(inputs.settings).dump());
  json cli = json::object();
  // The same lookup the agent's own operations use; the file is never run.
  auto found = find_executable_on_path("quelmaris");
  cli["detected"] = found.has_value();
  cli["path"] = found ? json(utf8_lossy(found->string())) : json(nullptr);

  // nlohmann::json keeps object keys in a std::map, so every level is in ascending byte order.
  json report = json::object();
  report["cli"] = std::move(cli);
  report["correlationId"] = correlation_id;
  report["createdAtUnix"] = created_at_unix;
  report["diagnosticLog"] = log_tail();
  report["drelvauntVersion"] = std::string(app_version_text);
  report["platform"] = std::string(platform_text);
  report["privacy"] = privacy_text;
  report["schemaVersion"] = 1;
  report["settings"] = std::move(settings);
  report["workspaceCount"] = inputs.workspace_count;
  return report;
}

Result<std::string> export_diagnostics(const DiagnosticsInputs& inputs) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return fail("System clock error: the clock is set before the Unix epoch");
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const std::string correlation_id = correlation_id_for(seconds);
  json report = build_diagnostics_report(inputs, seconds, correlation_id);

  std::filesystem::path dir;
  const std::optional<std::filesystem::path> downloads = user_download_dir();
  if (downloads) {
    dir = *downloads;
  } else {
    auto data = app_data_dir();
    if (!data) return fail("Could not resolve diagnostics output directory: " + data.error());
    dir = *data;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("Could not create diagnostics output directory: " + os_error_text(ec.value()));
  const auto file = dir / ("quelmaris-drelvaunt-support-" + std::to_string(seconds) + ".json");

  std::string text;
  try {
    text = report.dump(2);
  } catch (const json::exception& e) {
    return fail(std::string("Could not encode diagnostics: ") + e.what());
  }

  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("Could not write diagnostics: " + os_error_text(errno));
  // In the download folder the file is the user's to send on, with the mode their own downloads
  // get; in the app's data folder it stays private like the rest.
  if (int err = downloads ? give_user_creation_mode(fd, 0666) : 0) {
    ::close(fd);
    return fail("Could not write diagnostics: " + os_error_text(err));
  }
  if (int err = write_all(fd, text)) {
    ::close(fd);
    return fail("Could not write diagnostics: " + os_error_text(err));
  }
  if (::close(fd) != 0) return fail("Could not write diagnostics: " + os_error_text(errno));

  const std::string path_text = utf8_lossy(file.string());
  log_line("diagnostics exported correlation_id=" + correlation_id + " path=" + path_text);
  return path_text;
}

}  // namespace qd
