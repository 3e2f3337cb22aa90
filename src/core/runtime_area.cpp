#include "core/runtime_area.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/decimal.hpp"
#include "core/file_age.hpp"
#include "core/paths.hpp"
#include "core/unique_fd.hpp"
#include "core/write_all.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr int lock_attempts = 100;
constexpr auto lock_retry_sleep = std::chrono::milliseconds(20);
constexpr long long stale_lock_age_seconds = 300;

// Components after collapsing repeated separators and "."; ".." is kept, links are not resolved.
std::vector<std::string> lexical_components(const std::string& path) {
  std::vector<std::string> parts;
  if (!path.empty() && path[0] == '/') parts.emplace_back("/");
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    i = j + 1;
  }
  return parts;
}

bool starts_with_components(const std::string& path, const std::string& prefix) {
  auto p = lexical_components(path);
  auto q = lexical_components(prefix);
  if (q.size() > p.size()) return false;
  for (size_t i = 0; i < q.size(); ++i)
    if (p[i] != q[i]) return false;
  return true;
}

std::string os_temp_dir() {
  const char* v = std::getenv("TMPDIR");
  return v && *v ? std::string(v) : std::string("/tmp");
}

// The shared temp folder as written and, when it resolves, as it really is: a root that only
// reaches the temp folder through a link is just as shared.
bool inside_os_temp_dir(const std::string& path) {
  std::string tmp = os_temp_dir();
  if (starts_with_components(path, tmp)) return true;
  std::error_code ec;
  auto real_tmp = fs::canonical(tmp, ec);
  return !ec && starts_with_components(path, real_tmp.string());
}

Result<fs::path> runtime_root_candidate() {
  if (const char* v = std::getenv("QUELMARIS_DRELVAUNT_RUNTIME_ROOT"); v && *v) return fs::path(v);
  if (auto cache = user_cache_dir()) return *cache / "Quelmaris" / "Drelvaunt" / "runtime";
  if (auto home = home_dir()) return *home / ".quelmaris" / "drelvaunt-runtime";
  return fail("No private per-user Drelvaunt runtime directory is available");
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    lines.push_back(strip_cr(text.substr(i, j - i)));
    i = j + 1;
  }
  return lines;
}

std::optional<std::string_view> value_after(const std::vector<std::string_view>& lines, std::string_view prefix) {
  for (auto line : lines)
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  return std::nullopt;
}

// Reads at most `limit` bytes of a file without blocking on a FIFO; empty when unreadable.
std::string read_small_file(const fs::path& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string text;
  char buf[4096];
  while (text.size() < limit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > limit) text.resize(limit);
  return text;
}

// Two threads that both find the same stale lock must not both delete it: the second would
// delete the first one's fresh lock. Judging and deleting happen under one mutex per lock file.
std::mutex& takeover_mutex(const std::string& lock_file) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard guard(table_mutex);
  auto& slot = table[lock_file];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Deletes the lock file when its holder is gone and it is older than 300 seconds; true when it
// did (the caller then retries at once).
bool take_over_if_stale(const fs::path& lock_file) {
  std::lock_guard guard(takeover_mutex(lock_file.string()));
  struct stat entry {};
  if (::lstat(lock_file.c_str(), &entry) != 0) return errno == ENOENT;

  const std::string content = read_small_file(lock_file, 4096);
  auto lines = split_lines(content);
  std::optional<std::uint32_t> holder_pid;
  if (auto v = value_after(lines, "pid=")) holder_pid = parse_decimal_u32(*v);
  else if (!lines.empty()) holder_pid = parse_decimal_u32(lines.front());
  std::optional<std::uint64_t> holder_identity;
  if (auto v = value_after(lines, "processIdentity=")) holder_identity = parse_decimal_u64(*v);

  struct stat target {};
  if (::stat(lock_file.c_str(), &target) != 0) return errno == ENOENT;
  auto age = age_seconds(target.st_mtim);
  if (!age || *age <= stale_lock_age_seconds) return false;

  bool alive = false;
  if (holder_pid) {
    auto current = holder_identity ? process_identity(static_cast<pid_t>(*holder_pid)) : std::nullopt;
    alive = holder_identity && current ? *current == *holder_identity : pid_alive(*holder_pid);
  }
  if (alive) return false;

  // Only the entry that was judged may go; a fresh lock of another process is left alone.
  struct stat again {};
  if (::lstat(lock_file.c_str(), &again) == 0 && again.st_dev == entry.st_dev && again.st_ino == entry.st_ino)
    ::unlink(lock_file.c_str());
  return true;
}

}  // namespace

std::string sanitize_area_name(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) continue;
    out.push_back(c);
    if (out.size() == 32) break;
  }
  return out;
}

Result<fs::path> runtime_root() {
  TRY(fs::path candidate, runtime_root_candidate());
  const std::string text = candidate.string();
  if (text.empty() || text[0] != '/') return fail("Drelvaunt runtime root must be an absolute per-user path");
  if (starts_with_components(text, os_temp_dir()))
    return fail("Drelvaunt runtime root cannot be the shared operating-system temp directory");

  std::error_code ec;
  fs::create_directories(candidate, ec);
  if (ec) return fail("Could not create Drelvaunt runtime root: " + os_error_text(ec.value()));

  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0) return fail("Could not inspect Drelvaunt runtime root: " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("Drelvaunt runtime root must be a real directory, not a link");
  // A folder of another user could be read or swapped by that user, whatever its mode says.
  if (st.st_uid != ::geteuid()) return fail("Drelvaunt runtime root must be owned by the current user");

  // Change the mode through a descriptor of the folder just inspected, so that a link put in its
  // place meanwhile is refused rather than followed.
  UniqueFd dir(::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ELOOP || errno == ENOTDIR) return fail("Drelvaunt runtime root must be a real directory, not a link");
    return fail("Could not make Drelvaunt runtime root private: " + os_error_text(errno));
  }
  struct stat opened {};
  if (::fstat(dir.get(), &opened) != 0) return fail("Could not inspect Drelvaunt runtime root: " + os_error_text(errno));
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    return fail("Drelvaunt runtime root must be a real directory, not a link");
  if ((opened.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0)
    return fail("Could not make Drelvaunt runtime root private: " + os_error_text(errno));

  auto resolved = fs::canonical(candidate, ec);
  if (ec) return fail("Could not resolve Drelvaunt runtime root: " + os_error_text(ec.value()));
  // The candidate may reach the temp folder through a linked parent; judge where it really is.
  if (inside_os_temp_dir(resolved.string()))
    return fail("Drelvaunt runtime root cannot be the shared operating-system temp directory");
  return resolved;
}

std::optional<std::uint64_t> parse_process_identity(std::string_view stat_text) {
  size_t close = stat_text.rfind(") ");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat_text.substr(close + 2);
  int field = 0;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    if (i >= rest.size()) break;
    size_t j = i;
    while (j < rest.size() && !std::isspace(static_cast<unsigned char>(rest[j]))) ++j;
    if (field == 19) return parse_decimal_u64(rest.substr(i, j - i));
    ++field;
    i = j;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> process_identity(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string text = read_small_file(fs::path("/proc") / std::to_string(pid) / "stat", 65536);
  if (text.empty()) return std::nullopt;
  return parse_process_identity(text);
}

bool pid_alive(std::uint64_t pid) {
  // 0 and values beyond pid_t would address process groups, not one process.
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

RuntimeAreaLock& RuntimeAreaLock::operator=(RuntimeAreaLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    other.file_.clear();
  }
  return *this;
}

RuntimeAreaLock::~RuntimeAreaLock() { release(); }

void RuntimeAreaLock::release() {
  if (file_.empty()) return;
  ::unlink(file_.c_str());
  file_.clear();
}

Result<RuntimeAreaLock> lock_runtime_area(std::string_view name) {
  TRY(fs::path root, runtime_root());
  fs::path lock_file = root / ("." + std::string(name) + ".lock");
  auto own = process_identity(::getpid());
  if (!own) return fail("Could not establish the Drelvaunt runtime lock identity");
  const std::string content = "pid=" + std::to_string(::getpid()) + "\nprocessIdentity=" + std::to_string(*own) + "\n";

  for (int attempt = 1; attempt <= lock_attempts; ++attempt) {
    UniqueFd fd(::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) {
      // A half-written lock would block everyone, this process included, for five minutes.
      if (int err = write_all(fd.get(), content)) {
        fd.reset();
        ::unlink(lock_file.c_str());
        return fail("Could not record Drelvaunt runtime lock: " + os_error_text(err));
      }
      if (::fsync(fd.get()) != 0) {
        int err = errno;
        fd.reset();
        ::unlink(lock_file.c_str());
        return fail("Could not persist Drelvaunt runtime lock: " + os_error_text(err));
      }
      fd.reset();
      return RuntimeAreaLock(lock_file);
    }
    if (errno != EEXIST) return fail("Could not lock Drelvaunt runtime area: " + os_error_text(errno));
    if (take_over_if_stale(lock_file)) continue;
    std::this_thread::sleep_for(lock_retry_sleep);
  }
  return fail("Drelvaunt runtime area is busy");
}

Result<fs::path> log_file_path() {
  TRY(fs::path root, runtime_root());
  fs::path dir = root / "logs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("Could not create Drelvaunt log directory: " + os_error_text(ec.value()));
  return dir / "drelvaunt.log";
}

}  // namespace qd
