#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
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

}  // namespace

void log_line(std::string_view message) {
  auto path = log_file_path();
  if (!path) return;
  std::string entry = format_entry(message);
  std::filesystem::path previous = *path;
  previous.replace_extension("log.1");

  std::lock_guard lock(g_log_mutex);
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > rotate_above_bytes) {
    ::unlink(previous.c_str());
    ::rename(path->c_str(), previous.c_str());
  }
  // Never through a link, and never block on a FIFO someone put in its place.
  UniqueFd fd(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return;
  ::fchmod(fd.get(), 0600);
  write_all(fd.get(), entry);
}

}  // namespace qd
