#include "core/run_allocations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/decimal.hpp"
#include "core/file_age.hpp"
#include "core/runtime_area.hpp"
#include "core/unique_fd.hpp"
#include "core/uuid.hpp"
#include "core/write_all.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

// Only for a lease whose owner's identity is unknown.
constexpr long long stale_run_age_seconds = 21600;
// Leases are written only while the allocation lock is held, so a folder found without one under
// that lock is never a run in the making; after this long it is a crash leftover.
constexpr long long leaseless_run_age_seconds = 300;
constexpr int unique_dir_attempts = 16;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

struct LeaseFields {
  std::optional<std::string_view> pid, identity, reserved;
};

LeaseFields lease_fields(std::string_view text) {
  LeaseFields f;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!f.pid && line.starts_with("pid=")) f.pid = line.substr(4);
    if (!f.identity && line.starts_with("processIdentity=")) f.identity = line.substr(16);
    if (!f.reserved && line.starts_with("reservedMaxBytes=")) f.reserved = line.substr(17);
    i = j + 1;
  }
  return f;
}

Result<std::string> read_text(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fail(os_error_text(errno));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 65536) break;  // a lease is four short lines
  }
  return text;
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::string lease_text(std::uint32_t pid, std::uint64_t identity, std::uint64_t reserved_max_bytes) {
  return fmt::format("schemaVersion=2\npid={}\nprocessIdentity={}\nreservedMaxBytes={}\n", pid, identity,
                     reserved_max_bytes);
}

// A run this process allocated, known by its folder's device and inode, so that what a child did
// to its lease cannot make the run look like someone else's, or like no run at all.
struct OwnRun {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t reserved = 0;
  // Released while its lease was replaced by something else: left in place then, deleted by the
  // next allocation of this process.
  bool left = false;
};

bool same_folder(const OwnRun& own, const struct stat& st) {
  return S_ISDIR(st.st_mode) && own.dev == st.st_dev && own.ino == st.st_ino;
}

// Releasing a run. Deleting a big run folder in place takes a while, and an allocation that lists
// runs meanwhile finds a folder whose lease is already gone and fails. So a release renames the
// folder out of runs into the area's trash under the allocation lock, which no allocation can
// observe half done, and deletes it there after the lock is released. A trash entry is named
// "<pid>-<identity>-<run name>" after the process deleting it, so a later allocation tells a
// deletion in progress from what a crash left behind.
//
// This process's own deletions in progress, by trash path, the runs whose release could not take
// the lock (an allocation of this process moves those out once it holds the lock), and the runs
// this process allocated. All are process-wide and never destroyed, since runs may be dropped
// while statics are torn down.
struct ReleaseBook {
  std::mutex mutex;
  std::set<std::string> deleting;
  std::vector<fs::path> waiting;
  // This process's runs, by run folder path, from allocation until their folder is moved out.
  std::map<std::string, OwnRun> own;
};

ReleaseBook& release_book() {
  static auto* book = new ReleaseBook();
  return *book;
}

// The live run of this process at `folder`, when `st` (the folder's own metadata) is still it.
std::optional<OwnRun> own_live_run(const fs::path& folder, const struct stat& st) {
  std::lock_guard lock(release_book().mutex);
  auto it = release_book().own.find(folder.string());
  if (it == release_book().own.end() || it->second.left || !same_folder(it->second, st)) return std::nullopt;
  return it->second;
}

// Under the allocation lock: puts back the lease of a live run of this process when a child
// removed, replaced or rewrote it, so that other processes see the run as live and ours again.
// Everything goes through the run folder opened and checked to be the run, so a folder swapped
// meanwhile is never written into. A failure leaves it as it is: this process still knows the
// run is its own.
void restore_own_lease(const fs::path& folder, const OwnRun& own) {
  const pid_t pid = ::getpid();
  auto identity = process_identity(pid);
  if (!identity) return;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat dir_st {};
  if (!dir || ::fstat(dir.get(), &dir_st) != 0 || !same_folder(own, dir_st)) return;
  const std::string expected = lease_text(static_cast<std::uint32_t>(pid), *identity, own.reserved);
  struct stat st {};
  if (::fstatat(dir.get(), run_lease_file_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(st.st_mode)) {
      auto text = read_text(folder / run_lease_file_name);
      if (text && *text == expected) return;
    }
    if (S_ISDIR(st.st_mode)) {
      // Through the open folder; a link in the way goes itself, never what it points to.
      remove_tree(fs::path("/proc/self/fd") / std::to_string(dir.get()) / run_lease_file_name);
    } else {
      ::unlinkat(dir.get(), run_lease_file_name, 0);
    }
  }
  UniqueFd fd(::openat(dir.get(), run_lease_file_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd) (void)write_run_lease(fd.get(), static_cast<std::uint32_t>(pid), *identity, own.reserved);
}

// The reservation a run in `runs` still holds: 0 when it was reaped just now.
Result<std::uint64_t> account_run(const fs::path& run, std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::lstat(run.c_str(), &st) != 0) return fail("Could not inspect Drelvaunt run: " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("Drelvaunt runs area contains an unsafe entry");
  if (auto own = own_live_run(run, st)) {
    restore_own_lease(run, *own);
    return own->reserved;
  }
  auto age = age_seconds(st.st_mtim, now);

  struct stat lease_st {};
  fs::path lease = run / run_lease_file_name;
  if (::lstat(lease.c_str(), &lease_st) != 0) {
    if (errno == ENOENT && age && *age > leaseless_run_age_seconds) {
      std::error_code ec;
      fs::remove_all(run, ec);
      if (ec) return fail("Could not reap stale Drelvaunt run: " + os_error_text(ec.value()));
      return 0;
    }
    return fail("Drelvaunt run is missing its ownership lease");
  }
  if (!S_ISREG(lease_st.st_mode)) return fail("Drelvaunt run ownership lease is unsafe");

  auto text = read_text(lease);
  if (!text) return fail("Could not read Drelvaunt run lease: " + text.error());
  auto fields = lease_fields(*text);
  auto owner_field = fields.pid ? parse_decimal_u32(*fields.pid) : std::nullopt;
  auto identity_field = fields.identity ? parse_decimal_u64(*fields.identity) : std::nullopt;
  if (!owner_field || !identity_field) return fail("Drelvaunt run ownership lease is malformed");
  const std::uint32_t owner = *owner_field;
  const std::uint64_t identity = *identity_field;

  // A lease that names its owner's identity tells a gone owner at once: no process has that pid,
  // or the process that has it now started at another time. Waiting out the age rule there kept
  // a killed process's runs counted against the cap, and their copies on disk, for six hours.
  // Only a lease of unknown identity (0) still waits, since its owner cannot be told from a
  // newer process with the same pid.
  const bool identity_known = identity != 0;
  if (identity_known || (age && *age > stale_run_age_seconds)) {
    auto current = process_identity(static_cast<pid_t>(owner));
    bool gone = current ? *current != identity : !pid_alive(owner);
    if (gone) {
      std::error_code ec;
      fs::remove_all(run, ec);
      if (ec) return fail("Could not reap stale Drelvaunt run: " + os_error_text(ec.value()));
      return 0;
    }
  }
  auto reserved = fields.reserved ? parse_decimal_u64(*fields.reserved) : std::nullopt;
  if (!reserved || *reserved == 0 || *reserved > max_run_reservation_bytes)
    return fail("Drelvaunt run ownership lease is malformed");
  return *reserved;
}

bool is_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::string own_trash_prefix() {
  const pid_t pid = ::getpid();
  return fmt::format("{}-{}-", pid, process_identity(pid).value_or(0));
}

fs::path trash_folder(const fs::path& root) { return root / "trash"; }

// Whether the process named by a trash entry may still be deleting it.
bool trash_owner_alive(std::string_view name) {
  const auto first = name.find('-');
  if (first == std::string_view::npos) return false;
  const auto second = name.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  auto pid = parse_decimal_u32(name.substr(0, first));
  auto identity = parse_decimal_u64(name.substr(first + 1, second - first - 1));
  if (!pid || !identity || *pid == 0) return false;
  auto current = process_identity(static_cast<pid_t>(*pid));
  return current ? *current == *identity : pid_alive(*pid);
}

// Under the allocation lock: moves a leased run folder (or one of this process's own, whatever
// its lease) into the trash and returns where it went; the caller deletes it once the lock is
// released. None when there is nothing to delete later.
std::optional<fs::path> move_to_trash_locked(const fs::path& root, const fs::path& run, bool own) {
  struct stat st {};
  if (!own && (::lstat((run / run_lease_file_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))) return std::nullopt;
  const fs::path trash = trash_folder(root);
  if (::mkdir(trash.c_str(), 0700) != 0 && errno != EEXIST) {
    remove_tree(run);  // no trash to move it to: delete it while allocations wait
    return std::nullopt;
  }
  fs::path target = trash / (own_trash_prefix() + run.filename().string());
  {
    std::lock_guard lock(release_book().mutex);
    release_book().deleting.insert(target.string());
  }
  if (::rename(run.c_str(), target.c_str()) == 0) return target;
  {
    std::lock_guard lock(release_book().mutex);
    release_book().deleting.erase(target.string());
  }
  remove_tree(run);
  return std::nullopt;
}

// Takes the record of this process's run at `folder` out of the book: whether the folder there is
// still that run.
bool take_own_run(const fs::path& folder) {
  struct stat st {};
  const bool exists = ::lstat(folder.c_str(), &st) == 0;
  std::lock_guard lock(release_book().mutex);
  auto node = release_book().own.extract(folder.string());
  return !node.empty() && exists && same_folder(node.mapped(), st);
}

// Under the allocation lock: the runs whose release found the lock taken, the own runs whose
// release left them behind, and the trash that no live process is deleting, claimed for this
// process. The caller deletes them after the lock.
std::vector<fs::path> collect_trash_locked(const fs::path& root) {
  std::vector<fs::path> claimed;
  std::vector<fs::path> waiting;
  {
    std::lock_guard lock(release_book().mutex);
    waiting.swap(release_book().waiting);
    for (const auto& [folder, own] : release_book().own)
      if (own.left) waiting.emplace_back(folder);
  }
  for (const auto& run : waiting) {
    const bool own = take_own_run(run);
    if (auto moved = move_to_trash_locked(root, run, own)) claimed.push_back(std::move(*moved));
  }

  const fs::path trash = trash_folder(root);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(trash.c_str()), ::closedir);
  if (!dir) return claimed;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const std::string prefix = own_trash_prefix();
  for (const auto& name : names) {
    const fs::path entry = trash / name;
    std::lock_guard lock(release_book().mutex);
    if (release_book().deleting.contains(entry.string())) continue;
    fs::path target = entry;
    if (!name.starts_with(prefix)) {
      if (trash_owner_alive(name)) continue;
      // Renamed after this process first, so no other process starts on it too.
      target = trash / (prefix + name);
      if (::rename(entry.c_str(), target.c_str()) != 0) continue;
    }
    release_book().deleting.insert(target.string());
    claimed.push_back(std::move(target));
  }
  return claimed;
}

void delete_trash(const std::vector<fs::path>& entries) {
  for (const auto& entry : entries) {
    remove_tree(entry);
    std::lock_guard lock(release_book().mutex);
    release_book().deleting.erase(entry.string());
  }
}

}  // namespace

RunAllocation::RunAllocation(RunAllocation&& other) noexcept
    : folder_(std::move(other.folder_)), work_(std::move(other.work_)), reserved_max_bytes_(other.reserved_max_bytes_) {
  other.folder_.clear();
  other.work_.clear();
}

RunAllocation& RunAllocation::operator=(RunAllocation&& other) noexcept {
  if (this != &other) {
    if (!folder_.empty()) release_run(*this);
    folder_ = std::move(other.folder_);
    work_ = std::move(other.work_);
    reserved_max_bytes_ = other.reserved_max_bytes_;
    other.folder_.clear();
    other.work_.clear();
  }
  return *this;
}

RunAllocation::~RunAllocation() {
  if (!folder_.empty()) release_run(*this);
}

namespace {

// The allocation proper; the caller holds the run-allocation lock.
Result<RunAllocation> allocate_locked(const fs::path& root, const std::string& kind, std::uint64_t reserved_max_bytes) {
  const fs::path runs = root / "runs";
  auto now = std::chrono::system_clock::now();

  std::uint64_t total = 0;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(runs.c_str()), ::closedir);
    if (!dir) return fail("Could not inspect Drelvaunt runs area: " + os_error_text(errno));
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0) return fail("Could not inspect Drelvaunt run: " + os_error_text(errno));
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    for (const auto& name : names) {
      TRY(std::uint64_t reserved, account_run(runs / name, now));
      total = saturating_add(total, reserved);
    }
  }
  if (saturating_add(total, reserved_max_bytes) > max_run_reservation_bytes)
    return fail("Drelvaunt active runtime reservation quota is exhausted");
  TRY_VOID(check_disk_headroom(root, reserved_max_bytes));

  auto identity = process_identity(::getpid());
  if (!identity) return fail("Could not establish the Drelvaunt runtime owner identity");
  TRY(fs::path folder, create_unique_dir(runs, kind + "-"));

  fs::path lease = folder / run_lease_file_name;
  UniqueFd fd(::open(lease.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  Result<void> written = fd ? write_run_lease(fd.get(), static_cast<std::uint32_t>(::getpid()), *identity, reserved_max_bytes)
                            : fail(os_error_text(errno));
  if (written) {
    if (int err = fd.reset()) written = fail(os_error_text(err));
  }
  if (!written) {
    fd.reset();
    remove_tree(folder);
    return fail("Could not persist Drelvaunt run lease: " + written.error());
  }
  if (::mkdir((folder / run_work_folder_name).c_str(), 0700) != 0) {
    const int err = errno;
    remove_tree(folder);
    return fail("Could not allocate Drelvaunt runtime directory: " + os_error_text(err));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) {
    std::lock_guard lock(release_book().mutex);
    release_book().own[folder.string()] = OwnRun{st.st_dev, st.st_ino, reserved_max_bytes, false};
  }
  return RunAllocation(folder, reserved_max_bytes);
}

}  // namespace

Result<RunAllocation> allocate_run(std::string_view kind_text, std::uint64_t reserved_max_bytes) {
  std::string kind = sanitize_area_name(kind_text);
  if (kind.empty() || reserved_max_bytes == 0 || reserved_max_bytes > max_run_reservation_bytes)
    return fail("Drelvaunt runtime allocation kind is invalid");
  TRY(fs::path root, runtime_root());
  std::error_code ec;
  fs::create_directories(root / "runs", ec);
  if (ec) return fail("Could not create Drelvaunt runs area: " + os_error_text(ec.value()));

  std::vector<fs::path> trash;
  Result<RunAllocation> run = [&]() -> Result<RunAllocation> {
    TRY(RuntimeAreaLock lock, lock_runtime_area("run-allocation"));
    trash = collect_trash_locked(root);
    return allocate_locked(root, kind, reserved_max_bytes);
  }();
  // Outside the lock: deleting a big leftover must not hold up other allocations.
  delete_trash(trash);
  return run;
}

Result<void> write_run_lease(int fd, std::uint32_t pid, std::uint64_t identity, std::uint64_t reserved_max_bytes) {
  if (int err = write_all(fd, lease_text(pid, identity, reserved_max_bytes))) return fail(os_error_text(err));
  if (::fsync(fd) != 0) return fail(os_error_text(errno));
  return {};
}

Result<fs::path> create_unique_dir(const fs::path& parent, std::string_view prefix) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail("Could not create Drelvaunt runtime area: " + os_error_text(ec.value()));
  for (int attempt = 0; attempt < unique_dir_attempts; ++attempt) {
    fs::path candidate = parent / (std::string(prefix) + new_uuid_v4_hex());
    if (::mkdir(candidate.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      return fail("Could not allocate Drelvaunt runtime directory: " + os_error_text(errno));
    }
    if (::chmod(candidate.c_str(), 0700) != 0)
      return fail("Could not make Drelvaunt runtime directory private: " + os_error_text(errno));
    return candidate;
  }
  return fail("Could not allocate a unique Drelvaunt runtime directory");
}

Result<std::uint64_t> check_run_quota(const RunAllocation& run) {
  TRY(std::uint64_t used, measure_usage(run.run_folder(), usage_walk_max_entries));
  if (used > run.reserved_max_bytes())
    return fail(fmt::format("Drelvaunt runtime allocation quota is exhausted (used={}, max={})", used,
                            run.reserved_max_bytes()));
  TRY_VOID(check_disk_headroom(run.run_folder(), 0));
  return used;
}

Result<void> check_disk_headroom(const fs::path& path, std::uint64_t reserve) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return fail("Drelvaunt runtime path contains a NUL byte");
  struct statvfs vfs {};
  if (::statvfs(text.c_str(), &vfs) != 0)
    return fail("Could not inspect Drelvaunt runtime disk capacity: " + os_error_text(errno));
  std::uint64_t free_bytes = saturating_mul(vfs.f_bavail, vfs.f_frsize);
  if (free_bytes < saturating_add(reserve, min_free_disk_bytes))
    return fail(fmt::format(
        "Drelvaunt runtime disk headroom is insufficient (free={}, required reserve={}, minimum free={})", free_bytes,
        reserve, min_free_disk_bytes));
  return {};
}

Result<std::uint64_t> measure_usage(const fs::path& start, std::uint64_t max_entries, LinkEntries links) {
  std::vector<fs::path> stack{start};
  std::uint64_t total = 0;
  std::uint64_t entries = 0;
  while (!stack.empty()) {
    fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
      if (errno == ENOENT && folder != start) continue;  // removed while we walked
      return fail("Could not inspect Drelvaunt runtime usage: " + os_error_text(errno));
    }
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0 && errno != ENOENT) return fail("Could not inspect Drelvaunt runtime entry: " + os_error_text(errno));
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++entries > max_entries)
        return fail(fmt::format("Drelvaunt runtime entry limit is exhausted (more than {} files and folders below {})",
                                max_entries, start.string()));
      // Relative to the open folder, so a folder renamed meanwhile cannot redirect the walk.
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return fail("Could not inspect Drelvaunt runtime entry: " + os_error_text(errno));
      }
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(folder / name);
      } else if (S_ISREG(st.st_mode)) {
        total = saturating_add(total, static_cast<std::uint64_t>(st.st_size));
      } else if (S_ISLNK(st.st_mode)) {
        if (links == LinkEntries::Refuse) return fail("Drelvaunt runtime contains a link entry");
        total = saturating_add(total, static_cast<std::uint64_t>(st.st_size));
      } else {
        return fail("Drelvaunt runtime contains a non-regular entry");
      }
    }
  }
  return total;
}

void release_run(const RunAllocation& run) {
  const bool own = take_own_run(run.run_folder());
  auto root = runtime_root();
  if (!root) return;
  std::error_code ec;
  fs::path real = fs::canonical(run.run_folder(), ec);
  if (ec) return;
  fs::path runs = *root / "runs";
  // Only a folder strictly inside runs, never runs itself or anything a link leads to elsewhere.
  if (real == runs || !is_inside(real, runs)) return;
  struct stat st {};
  const int found = ::lstat((real / run_lease_file_name).c_str(), &st);
  if (found != 0 || !S_ISREG(st.st_mode)) {
    const bool missing = found != 0 && errno == ENOENT;
    if (!own) return;
    if (!missing) {
      // Not a lease any more; the next allocation of this process, which knows the folder for
      // its own, deletes it.
      struct stat folder_st {};
      if (::lstat(real.c_str(), &folder_st) != 0) return;
      std::lock_guard book(release_book().mutex);
      release_book().own[real.string()] = OwnRun{folder_st.st_dev, folder_st.st_ino, run.reserved_max_bytes(), true};
      return;
    }
  }

  std::optional<fs::path> moved;
  {
    auto lock = lock_runtime_area("run-allocation");
    if (!lock) {
      // Still leased and counted against the cap, but intact: the next allocation of this
      // process moves it out under the lock it takes anyway.
      struct stat folder_st {};
      std::lock_guard book(release_book().mutex);
      release_book().waiting.push_back(real);
      if (own && ::lstat(real.c_str(), &folder_st) == 0)
        release_book().own[real.string()] = OwnRun{folder_st.st_dev, folder_st.st_ino, run.reserved_max_bytes(), false};
      return;
    }
    moved = move_to_trash_locked(*root, real, own);
  }
  if (moved) delete_trash({*moved});
}

}  // namespace qd
