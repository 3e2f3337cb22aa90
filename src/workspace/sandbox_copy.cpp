/*
 * Copies one folder of a project, with its subfolders, into the same relative place under a run
 * folder. The entry function works out the destination and opens both top folders, then a
 * recursive walk reaches everything below through open descriptors and single names rather than
 * full paths. Each entry is filtered by name, typed, checked for a colliding key and then copied
 * or descended into. The caller's budget carries file count, bytes and keys through the recursion,
 * and from one call to the next if it is passed again.
 */
#include "workspace/sandbox_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"
#include "core/utf8_text.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

// Folders that hold installed or generated files: never walked, the install recreates them.
constexpr std::array<std::string_view, 7> never_copied = {"node_modules", "target", "dist",    "build",
                                                          ".git",         ".next",  "coverage"};
// Lint and format settings are the only hidden entries a validation needs; environment files,
// editor and hosting folders stay behind.
constexpr std::array<std::string_view, 6> hidden_copied = {".eslintrc.json", ".eslintrc.js", ".eslintrc.cjs",
                                                           ".eslintignore",  ".prettierrc",  ".prettierrc.json"};

// The match is exact and case-sensitive and looks at the name alone, so a regular file called
// "build" is left out while a folder called "Build" is copied.
bool left_out(std::string_view name) {
  if (std::find(never_copied.begin(), never_copied.end(), name) != never_copied.end()) return true;
  return name.starts_with('.') && std::find(hidden_copied.begin(), hidden_copied.end(), name) == hidden_copied.end();
}

// Turns "Src\Main.TS" into "src/main.ts". Only ASCII letters are folded, so names that differ in
// the case of an accented letter keep separate keys.
std::string key_part(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

enum class EntryType { Link, Regular, Folder, Other };

EntryType type_of_mode(mode_t mode) {
  if (S_ISLNK(mode)) return EntryType::Link;
  if (S_ISREG(mode)) return EntryType::Regular;
  if (S_ISDIR(mode)) return EntryType::Folder;
  return EntryType::Other;
}

// The directory entry normally carries the type already. Some file systems report DT_UNKNOWN, and
// only then is a stat needed, made without following links so that a link is still seen as one.
Result<EntryType> own_type(int dir_fd, const dirent* d) {
  switch (d->d_type) {
    case DT_LNK: return EntryType::Link;
    case DT_REG: return EntryType::Regular;
    case DT_DIR: return EntryType::Folder;
    case DT_UNKNOWN: break;
    default: return EntryType::Other;
  }
  struct stat st {};
  if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error_text(errno));
  return type_of_mode(st.st_mode);
}

// Copies at most `size` bytes: a file that grows after it was counted is cut where it was counted.
Result<void> copy_bytes(int in, int out, std::uint64_t size) {
  std::uint64_t left = size;
  bool in_kernel = true;
  while (left > 0 && in_kernel) {
    const size_t chunk = static_cast<size_t>(std::min<std::uint64_t>(left, 1u << 30));
    // With null offsets the call advances the position of both descriptors, which is what lets the
    // buffered loop below carry on without seeking.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    // The source ended before `size` bytes, so it shrank after it was counted; the shorter copy
    // counts as success.
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // Not offered between these two files (another file system kind, an old kernel): copy
    // through a buffer from where the kernel stopped.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      in_kernel = false;
      break;
    }
    return fail(os_error_text(errno));
  }
  std::vector<char> buffer(left > 0 ? 256 * 1024 : 0);
  while (left > 0) {
    const ssize_t n = ::read(in, buffer.data(), static_cast<size_t>(std::min<std::uint64_t>(left, buffer.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) return {};
    const char* p = buffer.data();
    size_t todo = static_cast<size_t>(n);
    // A write may accept only part of the buffer, so the rest is offered again before the next
    // read.
    while (todo > 0) {
      const ssize_t w = ::write(out, p, todo);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(os_error_text(errno));
      p += w;
      todo -= static_cast<size_t>(w);
    }
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

class Copier {
 public:
  explicit Copier(SandboxBudget& budget) : budget_(budget) {}

  // `src_fd` and `dst_fd` are open folders; both are closed here.
  Result<void> copy_folder(UniqueFd src_fd, UniqueFd dst_fd, const fs::path& src_path, const std::string& key_prefix,
                           unsigned level) {
    // Levels 0 to 6 are accepted; a folder at level 7 fails the whole copy even if it is empty.
    if (level >= sandbox_max_depth) return fail("Workspace sandbox exceeds the maximum directory depth");
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(src_fd.get()), ::closedir);
    if (!dir) return fail(os_error_text(errno));
    // From here closedir closes the descriptor. Releasing it before the check would leak it on
    // failure, and not releasing it would close it twice.
    src_fd.release();
    const int sfd = ::dirfd(dir.get());
    for (;;) {
      // readdir returns null both at the end and on error; only a cleared errno tells them apart.
      errno = 0;
      const dirent* d = ::readdir(dir.get());
      if (!d) {
        if (errno != 0) return fail(os_error_text(errno));
        return {};
      }
      const std::string_view raw = d->d_name;
      if (raw == "." || raw == "..") continue;
      const std::string name = utf8_lossy(raw);
      // Filtering comes before the type check, so a link named "node_modules" is skipped instead
      // of failing the copy.
      if (left_out(name)) continue;
      const fs::path entry_path = src_path / std::string(raw);
      TRY(EntryType type, own_type(sfd, d));
      if (type == EntryType::Link) return fail("Workspace sandbox rejects link entry: " + shown(entry_path));
      std::string key = key_prefix.empty() ? key_part(name) : key_prefix + "/" + key_part(name);
      // Folders enter their key too. After "src/Main.ts", an entry "src/main.ts" gives the same
      // key and is refused, as is a second copy of the same folder with the same budget.
      if (!budget_.keys.insert(key).second)
        return fail("Workspace sandbox rejects a case-colliding entry: " + shown(entry_path));
      switch (type) {
        case EntryType::Regular: TRY_VOID(copy_file(sfd, dst_fd.get(), d->d_name, entry_path)); break;
        case EntryType::Folder: {
          // A folder that already exists is accepted; the open below then insists that it is a
          // real folder and not a link.
          if (::mkdirat(dst_fd.get(), d->d_name, 0777) != 0 && errno != EEXIST) return fail(os_error_text(errno));
          UniqueFd sub_src(::openat(sfd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (!sub_src) return fail(not_followed_error(errno, entry_path));
          UniqueFd sub_dst(::openat(dst_fd.get(), d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (!sub_dst) return fail(os_error_text(errno));
          TRY_VOID(copy_folder(std::move(sub_src), std::move(sub_dst), entry_path, key, level + 1));
          break;
        }
        default: return fail("Workspace sandbox rejects a non-regular entry: " + shown(entry_path));
      }
    }
  }

 private:
  static std::string shown(const fs::path& p) { return utf8_lossy(p.native()); }

  // An entry swapped for a link after its type was read is still a link to the copy.
  static std::string not_followed_error(int err, const fs::path& entry_path) {
    // With O_NOFOLLOW, a link fails as ELOOP when opened as a file, but can fail as ENOTDIR when
    // O_DIRECTORY is also given.
    if (err == ELOOP || err == ENOTDIR) return "Workspace sandbox rejects link entry: " + shown(entry_path);
    return os_error_text(err);
  }

  Result<void> copy_file(int sfd, int dfd, const char* name, const fs::path& entry_path) {
    // Opened without following a link and without waiting on a FIFO put in its place.
    UniqueFd in(::openat(sfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in) return fail(not_followed_error(errno, entry_path));
    struct stat st {};
    // Type and size come from the opened descriptor, so they describe the very file that is
    // copied, whatever the name points to by now.
    if (::fstat(in.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("Workspace sandbox rejects a non-regular entry: " + shown(entry_path));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > sandbox_max_file_bytes) return fail("Workspace sandbox rejects oversized file: " + shown(entry_path));
    budget_.files += 1;
    // With 10 left below the maximum, adding 20 would wrap to 9 and pass the limit; the total
    // sticks at the maximum instead.
    budget_.bytes = size > std::numeric_limits<std::uint64_t>::max() - budget_.bytes
                        ? std::numeric_limits<std::uint64_t>::max()
                        : budget_.bytes + size;
    // Checked before the output is created. Reaching a limit exactly is allowed: eight files of 32
    // MiB fit, and one more byte does not.
    if (budget_.files > sandbox_max_files || budget_.bytes > sandbox_max_total_bytes)
      return fail("Workspace sandbox exceeds the 10,000-file or 256 MiB contract");
    // A new file keeps the source's permission bits, less the umask, so scripts stay executable;
    // set-user-ID and similar bits are dropped.
    UniqueFd out(::openat(dfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (!out) return fail(os_error_text(errno));
    return copy_bytes(in.get(), out.get(), size);
  }

  SandboxBudget& budget_;
};

}  // namespace

Result<void> copy_workspace_sandbox(const fs::path& project, const fs::path& run_folder, const fs::path& folder,
                                    unsigned level, SandboxBudget& budget) {
  if (level >= sandbox_max_depth) return fail("Workspace sandbox exceeds the maximum directory depth");
  // Purely textual, so `folder` must be spelled as a path beneath `project`. For /p and /p/Src/UI
  // it gives Src/UI, and the key prefix becomes "src/ui", matching what a walk from the top would
  // build.
  fs::path rel = folder.lexically_relative(project);
  if (rel == ".") rel.clear();
  std::string key_prefix;
  for (const auto& part : rel) key_prefix += (key_prefix.empty() ? "" : "/") + key_part(utf8_lossy(part.native()));
  // Joining an empty path would add a trailing separator, so the run folder is used as it is.
  const fs::path dest = rel.empty() ? run_folder : run_folder / rel;
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(os_error_text(ec.value()));
  UniqueFd src_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!src_fd) return fail(os_error_text(errno));
  UniqueFd dst_fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dst_fd) return fail(os_error_text(errno));
  return Copier(budget).copy_folder(std::move(src_fd), std::move(dst_fd), folder, key_prefix, level);
}

}  // namespace qd
