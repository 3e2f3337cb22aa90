#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/paths.hpp"

namespace qd {

namespace {
std::mutex g_log_mutex;
}

void log_line(std::string_view message) {
  auto root = runtime_root_path();
  if (!root) return;
  std::error_code ec;
  auto dir = *root / "logs";
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  ::chmod(root->c_str(), 0700);
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::string entry = fmt::format("[{:%Y-%m-%dT%H:%M:%S}.{:03d}Z] {}\n",
                                  std::chrono::floor<std::chrono::seconds>(now), static_cast<int>(ms), message);
  std::lock_guard lock(g_log_mutex);
  int fd = ::open((dir / "drelvaunt.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  std::string_view rest = entry;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace qd
