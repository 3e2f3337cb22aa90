/*
 * Stores files in an area folder under the runtime root, each beside a sidecar that holds its
 * identity text, and resolves paths back to stored files. persist_artifact writes bytes from
 * memory; persist_artifact_file renames a part file that already lies in the area, so that folder
 * must exist by then, and open_artifact_area can create it. Both take the area's lock, sweep
 * expired files, check the byte budget and the disk's headroom, and then claim a fresh random
 * name. When the sidecar cannot be written the artifact is removed too, so a failed store leaves
 * no half of the pair on purpose.
 */
#include "core/update_artifacts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/run_allocations.hpp"
#include "core/runtime_area.hpp"
#include "core/unique_fd.hpp"
#include "core/uuid.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

// Names tried before giving up. Only a name that is already taken costs another try; other errors
// end the store at once.
constexpr int unique_file_attempts = 16;

// Keeps the first 12 ASCII letters and digits, so neither a slash nor a dot reaches the file name:
// ".tar.gz" becomes "targz". The result may be empty, and the name then gets no extension.
std::string sanitize_extension(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) continue;
    out.push_back(c);
    if (out.size() == 12) break;
  }
  return out;
}

// A sum that would overflow stays at the maximum, so it cannot wrap to a small number and pass the
// budget check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Compares whole path components, so "/a/bc" is not inside "/a/b". A folder counts as inside
// itself. Nothing is resolved here, so both paths must already be canonical.
bool is_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Sweeps expired files and sums the rest; any entry that is not a regular file stops the store.
// `incoming` (the file being stored, already in the folder) is neither swept nor counted.
Result<std::uint64_t> sweep_area(const fs::path& area, std::chrono::nanoseconds max_age,
                                 std::string_view incoming = {}) {
  auto now = std::chrono::system_clock::now();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(area.c_str()), ::closedir);
  if (!dir) return fail("Could not inspect Drelvaunt runtime area: " + os_error_text(errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir answers null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail("Could not inspect Drelvaunt runtime entry: " + os_error_text(errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != incoming) names.emplace_back(name);
  }
  std::uint64_t usage = 0;
  // The names were gathered first, so no file is removed while the folder is still being read.
  for (const auto& name : names) {
    fs::path file = area / name;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails the regular-file check below instead
    // of passing as its target.
    if (::lstat(file.c_str(), &st) != 0) {
      // Another download's unfinished file, removed since the folder was read: nothing to count.
      if (errno == ENOENT) continue;
      return fail("Could not inspect Drelvaunt runtime entry: " + os_error_text(errno));
    }
    if (!S_ISREG(st.st_mode)) return fail("Drelvaunt persistent area contains an unsafe entry");
    auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A file dated in the future is kept and counted, and so is one exactly max_age old. An
    // artifact and its sidecar are each judged by their own time.
    if (modified <= now && now - modified > max_age) {
      if (::unlink(file.c_str()) != 0) return fail("Could not reap expired Drelvaunt artifact: " + os_error_text(errno));
      continue;
    }
    usage = saturating_add(usage, static_cast<std::uint64_t>(st.st_size));
  }
  return usage;
}

// Writes and flushes the bytes; the errno of the first failure, else 0.
int write_durably(int fd, std::string_view bytes) {
  if (int err = write_all(fd, bytes)) return err;
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

// "ab12.tgz" gets "ab12.tgz.sha256". Without an extension both dots stay, so "ab12" gets
// "ab12..sha256"; code that looks for a sidecar has to build its name here.
fs::path artifact_sidecar_path(const fs::path& artifact) {
  std::string ext = artifact.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return artifact.parent_path() / (artifact.stem().string() + "." + ext + ".sha256");
}

Result<fs::path> persist_artifact(std::string_view area_text, std::string_view extension_text, std::string_view data,
                                  std::string_view identity, std::uint64_t byte_budget,
                                  std::chrono::nanoseconds max_age) {
  std::string area_name = sanitize_area_name(area_text);
  if (area_name.empty() || data.empty() || byte_budget == 0)
    return fail("Drelvaunt persistent artifact contract is invalid");
  std::string extension = sanitize_extension(extension_text);

  // Taken before the sweep and kept until the return, so that callers sharing this lock cannot
  // both spend the same free part of the budget.
  TRY(RuntimeAreaLock lock, lock_runtime_area(area_name));
  TRY(fs::path root, runtime_root());
  fs::path area = root / area_name;
  std::error_code ec;
  fs::create_directories(area, ec);
  if (ec) return fail("Could not create Drelvaunt runtime area: " + os_error_text(ec.value()));

  // Sweeping comes before the budget check so that expired files make room for the new one.
  TRY(std::uint64_t usage, sweep_area(area, max_age));
  std::uint64_t needed = saturating_add(data.size(), identity.size());
  // The identity counts as well: with a budget of 100, 70 in use, 25 bytes of data and 6 of
  // identity, the sum is 101 and the store is refused.
  if (needed > byte_budget || saturating_add(usage, needed) > byte_budget)
    return fail("Drelvaunt persistent artifact quota is exhausted");
  TRY_VOID(check_disk_headroom(area, needed));

  fs::path artifact;
  UniqueFd fd;
  for (int attempt = 0; attempt < unique_file_attempts && !fd; ++attempt) {
    std::string name = new_uuid_v4_hex();
    if (!extension.empty()) name += "." + extension;
    artifact = area / name;
    // O_EXCL makes checking and claiming the name one step: an existing file or link gives EEXIST
    // and the loop draws another name.
    fd = UniqueFd(::open(artifact.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd && errno != EEXIST) return fail("Could not allocate Drelvaunt runtime file: " + os_error_text(errno));
  }
  if (!fd) return fail("Could not allocate a unique Drelvaunt runtime bundle");

  // The data is flushed before the sidecar is created, so an identity is not written for bytes
  // that failed to reach the disk.
  if (int err = write_durably(fd.get(), data)) {
    fd.reset();
    ::unlink(artifact.c_str());
    return fail("Could not persist Drelvaunt artifact: " + os_error_text(err));
  }
  fs::path sidecar = artifact_sidecar_path(artifact);
  UniqueFd side(::open(sidecar.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!side) {
    // Saved first, because the close and the unlink may overwrite errno.
    int err = errno;
    fd.reset();
    ::unlink(artifact.c_str());
    return fail("Could not allocate Drelvaunt artifact identity: " + os_error_text(err));
  }
  if (int err = write_durably(side.get(), identity)) {
    fd.reset();
    side.reset();
    ::unlink(artifact.c_str());
    ::unlink(sidecar.c_str());
    return fail("Could not persist Drelvaunt artifact identity: " + os_error_text(err));
  }
  return artifact;
}

Result<UniqueFd> open_artifact_area(std::string_view area_text) {
  std::string area_name = sanitize_area_name(area_text);
  if (area_name.empty()) return fail("Drelvaunt persistent artifact contract is invalid");
  TRY(fs::path root, runtime_root());
  fs::path area = root / area_name;
  std::error_code ec;
  fs::create_directories(area, ec);
  if (ec) return fail("Could not create Drelvaunt runtime area: " + os_error_text(ec.value()));
  // An O_PATH descriptor only marks the folder, for calls that work relative to it; it cannot list
  // or read it. A symbolic link in the folder's place is refused.
  UniqueFd fd(::open(area.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail("Could not create Drelvaunt runtime area: " + os_error_text(errno));
  return fd;
}

// Takes charge of `file` whatever the outcome: the caller need not discard it after a failure.
Result<fs::path> persist_artifact_file(std::string_view area_text, std::string_view extension_text, PartFile& file,
                                       std::string_view identity, std::uint64_t byte_budget,
                                       std::chrono::nanoseconds max_age) {
  std::string area_name = sanitize_area_name(area_text);
  if (area_name.empty() || !file.is_open() || file.size() == 0 || byte_budget == 0) {
    // The guard below does not exist yet, so this return discards by hand.
    file.discard();
    return fail("Drelvaunt persistent artifact contract is invalid");
  }
  // Whatever fails below, the file goes with it.
  struct DiscardUnlessStored {
    PartFile& file;
    // This runs after a successful store too, so discard must leave a committed file in place. The
    // guard is declared before the lock and therefore ends after it.
    ~DiscardUnlessStored() { file.discard(); }
  } guard{file};
  std::string extension = sanitize_extension(extension_text);

  TRY(RuntimeAreaLock lock, lock_runtime_area(area_name));
  TRY(fs::path root, runtime_root());
  fs::path area = root / area_name;
  // The file must lie in this very folder: it is renamed, never copied, into place.
  struct stat area_st {}, file_dir_st {};
  // Device and inode together identify a folder, however its path is spelled. An area that does
  // not exist fails here as well.
  if (::stat(area.c_str(), &area_st) != 0 || ::fstatat(file.dir(), ".", &file_dir_st, 0) != 0 ||
      area_st.st_dev != file_dir_st.st_dev || area_st.st_ino != file_dir_st.st_ino)
    return fail("Drelvaunt persistent artifact contract is invalid");

  // The part file's own name is left out because its size is added through `needed`; otherwise it
  // would count twice.
  TRY(std::uint64_t usage, sweep_area(area, max_age, file.temp_name()));
  std::uint64_t needed = saturating_add(file.size(), identity.size());
  if (needed > byte_budget || saturating_add(usage, needed) > byte_budget)
    return fail("Drelvaunt persistent artifact quota is exhausted");
  // The body already lies on the disk; what is still to be written is the identity.
  TRY_VOID(check_disk_headroom(area, identity.size()));

  fs::path artifact;
  bool stored = false;
  for (int attempt = 0; attempt < unique_file_attempts && !stored; ++attempt) {
    std::string name = new_uuid_v4_hex();
    if (!extension.empty()) name += "." + extension;
    artifact = area / name;
    // Keep makes a taken name fail with EEXIST instead of replacing that file, and only this
    // failure at the commit step leads to another name.
    auto committed = file.commit(name, 0666, PartFile::Existing::Keep);
    if (committed) {
      stored = true;
    } else if (committed.error().step != ReplaceStep::Commit || committed.error().err != EEXIST) {
      return fail("Could not persist Drelvaunt artifact: " + os_error_text(committed.error().err));
    }
  }
  if (!stored) return fail("Could not allocate a unique Drelvaunt runtime bundle");

  fs::path sidecar = artifact_sidecar_path(artifact);
  UniqueFd side(::open(sidecar.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!side) {
    // The artifact already has its final name, so it is removed by path here and in the failure
    // below.
    int err = errno;
    ::unlink(artifact.c_str());
    return fail("Could not allocate Drelvaunt artifact identity: " + os_error_text(err));
  }
  if (int err = write_durably(side.get(), identity)) {
    side.reset();
    ::unlink(artifact.c_str());
    ::unlink(sidecar.c_str());
    return fail("Could not persist Drelvaunt artifact identity: " + os_error_text(err));
  }
  return artifact;
}

Result<fs::path> find_artifact(const fs::path& path, std::string_view area_name) {
  TRY(fs::path root, runtime_root());
  std::error_code ec;
  // canonical resolves links and ".." and fails on a missing path. With the area resolved the same
  // way, a link that leads out of the area is seen at its real place.
  fs::path real = fs::canonical(path, ec);
  if (ec) return fail("Drelvaunt runtime artifact does not exist");
  fs::path area = fs::canonical(root / std::string(area_name), ec);
  if (ec) return fail("Drelvaunt runtime artifact area does not exist");
  if (!is_inside(real, area)) return fail("Drelvaunt runtime artifact is outside its private managed root");
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0) return fail(os_error_text(errno));
  // This also turns away the area folder itself, which is_inside lets through.
  if (!S_ISREG(st.st_mode)) return fail("Drelvaunt runtime artifact must be a regular file");
  return real;
}

}  // namespace qd
