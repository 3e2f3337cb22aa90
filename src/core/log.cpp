#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/runtime_area.hpp"
#include "core/unique_fd.hpp"
#include "core/write_all.hpp"

namespace qd {

namespace {

constexpr off_t rotate_above_bytes = 4194304;

// Rotation is a check followed by two renames; two threads doing it at once would throw away
// the generation the other one just moved aside. The mutex also keeps each entry one write.
std::mutex g_log_mutex;

std::string format_entry(std::string_view message) {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("[{:%Y-%m-%dT%H:%M:%S}.{:03d}Z] {}\n", std::chrono::floor<std::chrono::seconds>(now),
                     static_cast<int>(ms), message);
}

// What names the runtime area, read from the environment without touching the disk.
std::string area_key() {
  std::string key;
  for (const char* name : {"QUELMARIS_DRELVAUNT_RUNTIME_ROOT", "XDG_CACHE_HOME", "HOME", "TMPDIR"}) {
    const char* v = std::getenv(name);
    key += v ? "=" + std::string(v) : std::string("-");
    key.push_back('\0');
  }
  return key;
}

// Finding the log (creating and checking the runtime root, making it private, resolving it twice)
// costs a dozen system calls, and callers on the GTK thread log: it is done once for the area the
// environment names, and again only when the environment names another area or the logs folder is
// gone. A failed look-up is not kept, so the next entry tries again. Under g_log_mutex.
struct ResolvedLog {
  std::string key;
  std::filesystem::path path;
};
std::optional<ResolvedLog> g_resolved;

const std::filesystem::path* resolved_log_path(bool again) {
  std::string key = area_key();
  if (!again && g_resolved && g_resolved->key == key) return &g_resolved->path;
  g_resolved.reset();
  auto path = log_file_path();
  if (!path) return nullptr;
  g_resolved = ResolvedLog{std::move(key), std::move(*path)};
  return &g_resolved->path;
}

// Never through a link, and never block on a FIFO someone put in its place.
UniqueFd open_log(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
}

}  // namespace

void log_line(std::string_view message) {
  std::string entry = format_entry(message);
  std::lock_guard lock(g_log_mutex);
  const std::filesystem::path* path = resolved_log_path(false);
  if (!path) return;
  std::filesystem::path previous = *path;
  previous.replace_extension("log.1");
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > rotate_above_bytes) {
    ::unlink(previous.c_str());
    ::rename(path->c_str(), previous.c_str());
  }
  UniqueFd fd = open_log(*path);
  if (!fd && errno == ENOENT) {
    // The logs folder went away since it was found: find (and make) it again.
    path = resolved_log_path(true);
    if (!path) return;
    fd = open_log(*path);
  }
  if (!fd) return;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return;
  ::fchmod(fd.get(), 0600);
  write_all(fd.get(), entry);
}

}  // namespace qd
