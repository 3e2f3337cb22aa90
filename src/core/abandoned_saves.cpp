/*
 * Clears temporary files that interrupted saves left behind. The start-up entry point walks a
 * fixed list of folders and hands each to a recursive sweep, which works through open directory
 * descriptors instead of full paths. A file goes only if it is regular, its name matches a
 * temporary pattern exactly and its writer is judged gone by age or pid. Whatever cannot be
 * opened, examined or removed is skipped, and only actual removals are counted.
 */
#include "core/abandoned_saves.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "core/decimal.hpp"
#include "core/file_age.hpp"
#include "core/paths.hpp"
#include "core/runtime_area.hpp"
#include "core/unique_fd.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view temp_suffix = ".tmp";
constexpr std::string_view settings_prefix = ".settings.";
// A store folder holds a few files; a tree far larger than that is no store of ours to walk.
constexpr std::size_t max_entries_per_folder = 100000;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The text form new_uuid_v4 gives: 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool is_uuid_v4_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !is_lower_hex(s[i])) return false;
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

// The pid of a settings save's temporary name; none for any other name.
std::optional<std::uint32_t> settings_temp_pid(std::string_view name) {
  if (!name.starts_with(settings_prefix) || !name.ends_with(temp_suffix)) return std::nullopt;
  name.remove_prefix(settings_prefix.size());
  name.remove_suffix(temp_suffix.size());
  // Ten digits are enough for the largest 32-bit value, 4294967295; refusing a leading zero also
  // rules out pid 0.
  if (name.empty() || name.front() == '0' || name.size() > 10) return std::nullopt;
  for (char c : name)
    if (c < '0' || c > '9') return std::nullopt;
  return parse_decimal_u32(name);
}

bool writer_gone(std::string_view name, const struct stat& st, std::chrono::system_clock::time_point now) {
  auto age = age_seconds(st.st_mtim, now);
  // Age is tested first, so a file over an hour old goes even when an unrelated process now has
  // its pid.
  if (age && *age > abandoned_save_age_seconds) return true;
  auto pid = settings_temp_pid(name);
  if (!pid) return false;  // a UUID name says nothing of its writer: only its age does
  return *pid == static_cast<std::uint32_t>(::getpid()) || !pid_alive(*pid);
}

std::size_t sweep(int dirfd, int depth, std::chrono::system_clock::time_point now) {
  // fdopendir takes over the descriptor it is given, so it gets a duplicate and dirfd stays open
  // for the calls below.
  const int own = ::dup(dirfd);
  if (own < 0) return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(own), ::closedir);
  if (!dir) {
    ::close(own);
    return 0;
  }
  // Names are gathered before anything is removed, because removing entries in the middle of a
  // readdir scan can disturb what it returns.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (names.size() >= max_entries_per_folder) break;
    names.emplace_back(name);
  }
  std::size_t removed = 0;
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth <= 0) continue;
      // O_NOFOLLOW makes the open fail if the folder was swapped for a link after the fstatat.
      UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) removed += sweep(sub.get(), depth - 1, now);
      continue;
    }
    if (!S_ISREG(st.st_mode) || !is_save_temp_name(name) || !writer_gone(name, st, now)) continue;
    if (::unlinkat(dirfd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace

bool is_save_temp_name(std::string_view name) {
  if (settings_temp_pid(name)) return true;
  if (!name.starts_with('.') || !name.ends_with(temp_suffix)) return false;
  // A match is 41 characters: the dot, 36 and 4. For a bare ".tmp" the length wraps round, substr
  // clamps it to "tmp", and the size check refuses that.
  return is_uuid_v4_text(name.substr(1, name.size() - 1 - temp_suffix.size()));
}

std::size_t remove_abandoned_saves(const fs::path& folder, int depth, std::chrono::system_clock::time_point now) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  return sweep(dir.get(), depth, now);
}

std::vector<SaveFolder> app_save_folders() {
  std::vector<SaveFolder> out;
  if (auto data = app_data_dir()) {
    out.push_back({*data, 0});  // settings.json, workspaces.json
    for (const char* sub : {"assistant", "activity", "social-automation"}) out.push_back({*data / sub, 0});
    out.push_back({*data / "stores", 8});  // a store's name may lead through folders
  }
  if (auto config = app_config_dir()) {
    out.push_back({*config / "media-byok", 0});
    // Depth 0 does not descend, so jobs needs an entry of its own.
    out.push_back({*config / "media-byok" / "jobs", 0});
  }
  if (auto home = home_dir()) out.push_back({*home / ".config" / "quelmaris", 0});
  return out;
}

std::size_t remove_abandoned_app_saves() {
  std::size_t removed = 0;
  for (const auto& folder : app_save_folders()) removed += remove_abandoned_saves(folder.path, folder.depth);
  return removed;
}

}  // namespace qd
