#include "core/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "core/uuid.hpp"
#include "core/write_all.hpp"

namespace qd {

bool single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

namespace {

// Copies a regular file's bytes to a new file `to`; an errno, or 0.
int copy_regular_file(int dirfd, const std::string& from, const std::string& to, mode_t mode) {
  UniqueFd in(::openat(dirfd, from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return errno;
  UniqueFd out(::openat(dirfd, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (!out) return errno;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    if (int err = write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)))) return err;
  }
  return out.reset();
}

// Keeps the current file under `previous` as a second name of the same file, so the target name
// itself stays in place until the new file replaces it. A stale entry under `previous` goes
// first. Where the file system has no hard links, a regular file is copied instead.
int keep_copy_aside(int dirfd, const std::string& name, const std::string& previous, const struct stat& current) {
  const int stale = ::unlinkat(dirfd, previous.c_str(), 0) == 0 ? 0 : errno;
  if (::linkat(dirfd, name.c_str(), dirfd, previous.c_str(), 0) == 0) return 0;
  const int err = errno;
  // Still taken after the removal: what lies there is a folder, and that is why.
  if (err == EEXIST && stale != 0 && stale != ENOENT) return stale;
  const bool no_links_here = err == EPERM || err == EOPNOTSUPP || err == EMLINK;
  if (!no_links_here || !S_ISREG(current.st_mode)) return err;
  const int copied = copy_regular_file(dirfd, name, previous, current.st_mode);
  if (copied != 0) ::unlinkat(dirfd, previous.c_str(), 0);
  return copied;
}

}  // namespace

ReplaceResult replace_file_at(int dirfd, std::string_view name_view, std::string_view bytes,
                              const ReplaceOptions& options) {
  if (!single_name(name_view)) return replace_stopped(ReplaceStep::Path, 0);
  const std::string name(name_view);
  const std::string tmp = options.temp_name.empty() ? "." + new_uuid_v4() + ".tmp" : options.temp_name;
  // A fixed name may still hold what an earlier failed save left, or something planted there;
  // it is removed as an entry, never opened, so the exclusive create below always makes a new file.
  if (!options.temp_name.empty()) ::unlinkat(dirfd, tmp.c_str(), 0);

  UniqueFd fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
  if (!fd) return replace_stopped(ReplaceStep::Create, errno);
  // A failed save takes its temporary file with it: the name is never reused, and on a full disk
  // a kept one would sit on the very space the next save needs.
  auto abandon = [&](ReplaceStep step, int err) {
    fd.reset();
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return replace_stopped(step, err);
  };
  if (options.prepare)
    if (int err = options.prepare(fd.get())) return abandon(ReplaceStep::Create, err);
  if (int err = write_all(fd.get(), bytes)) return abandon(ReplaceStep::Write, err);
  if (::fsync(fd.get()) != 0) return abandon(ReplaceStep::Write, errno);
  if (int err = fd.reset()) return abandon(ReplaceStep::Write, err);

  const std::string previous = name + ".previous";
  struct stat st{};
  const bool set_aside = options.keep_previous && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (set_aside)
    if (int err = keep_copy_aside(dirfd, name, previous, st)) return abandon(ReplaceStep::Stage, err);
  // The one rename over the target: the name never stands empty, so a reader finds the old file
  // or the new one, never none. A failed rename leaves the old file in place.
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    const int err = errno;
    if (set_aside) ::unlinkat(dirfd, previous.c_str(), 0);
    return abandon(ReplaceStep::Commit, err);
  }
  if (set_aside) ::unlinkat(dirfd, previous.c_str(), 0);

  // Make the rename itself durable, so a crash right after success cannot bring the old file back.
  UniqueFd dir(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

ReplaceResult replace_file(const std::filesystem::path& target, std::string_view bytes, const ReplaceOptions& options) {
  // The root and the empty path have no folder to put a sibling in.
  if (target.empty() || target.relative_path().empty() || !target.has_filename()) return replace_stopped(ReplaceStep::Path, 0);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return replace_stopped(ReplaceStep::Folder, ec.value());
  UniqueFd dfd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return replace_stopped(ReplaceStep::Folder, errno);
  return replace_file_at(dfd.get(), target.filename().native(), bytes, options);
}

namespace {

const char* step_sentence(ReplaceStep step) {
  switch (step) {
    case ReplaceStep::Path: return "Invalid settings path";
    case ReplaceStep::Folder: return "Could not create settings directory";
    case ReplaceStep::Create: return "Could not create settings file";
    case ReplaceStep::Write: return "Could not save settings";
    case ReplaceStep::Stage:
    case ReplaceStep::Commit: return "Could not replace settings file";
  }
  return "Could not save settings";
}

// The folder a descriptor stands for, as the kernel names it; empty when it cannot say.
std::filesystem::path folder_of(int dirfd) {
  if (dirfd == AT_FDCWD) {
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path() : here;
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(dirfd), ec);
  if (ec || !target.is_absolute()) return {};
  return target;
}

}  // namespace

std::string private_write_message(const ReplaceFailure& failure, const std::filesystem::path& target) {
  std::string out = step_sentence(failure.step);
  // The same fixed sentence serves every kind of file, so what failed and why follow it: the
  // file, then the system's own reason ("No space left on device (os error 28)").
  if (!target.empty() && failure.step != ReplaceStep::Path) out += ": " + target.string();
  if (failure.err != 0) out += ": " + os_error_text(failure.err);
  return out;
}

Result<void> write_private_atomic(const std::filesystem::path& target, std::string_view bytes) {
  auto r = replace_file(target, bytes);
  if (!r) return fail(private_write_message(r.error(), target));
  return {};
}

Result<void> write_private_atomic_at(int dirfd, std::string_view name, std::string_view bytes) {
  auto r = replace_file_at(dirfd, name, bytes);
  if (!r) {
    const std::filesystem::path folder = folder_of(dirfd);
    return fail(private_write_message(r.error(), folder.empty() ? std::filesystem::path(name) : folder / name));
  }
  return {};
}

}  // namespace qd
