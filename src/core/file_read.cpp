#include "core/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace qd {

namespace {

std::unexpected<ReadFailure> io_failure(int err) {
  return std::unexpected(ReadFailure{ReadFailureKind::Io, os_error_text(err)});
}

std::unexpected<ReadFailure> too_large(std::uint64_t max_bytes) {
  return std::unexpected(
      ReadFailure{ReadFailureKind::TooLarge, "larger than the limit of " + std::to_string(max_bytes) + " bytes"});
}

// What stands under the name instead of a file, in words a user can act on. A folder gets the
// system's own text, the one a read of it would give.
std::unexpected<ReadFailure> not_regular(mode_t mode) {
  if (S_ISDIR(mode)) return std::unexpected(ReadFailure{ReadFailureKind::NotRegular, os_error_text(EISDIR)});
  const char* what = S_ISFIFO(mode)  ? "a named pipe (FIFO)"
                     : S_ISCHR(mode) ? "a character device"
                     : S_ISBLK(mode) ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "a special file";
  return std::unexpected(ReadFailure{ReadFailureKind::NotRegular, std::string(what) + ", not a regular file"});
}

std::unexpected<ReadFailure> open_failure(int err) {
  const bool missing = err == ENOENT || err == ENOTDIR;
  return std::unexpected(ReadFailure{missing ? ReadFailureKind::Missing : ReadFailureKind::Io, os_error_text(err)});
}

// Reads what fd holds, never more than max_bytes: a file that grows while it is read is refused as
// soon as it passes the limit, however small it was when it was opened.
std::expected<std::string, ReadFailure> read_bounded(int fd, std::uint64_t expected, std::uint64_t max_bytes) {
  if (expected > max_bytes) return too_large(max_bytes);
  // Past the limit by a page rather than a byte: some kernel files refuse reads that are not a
  // multiple of their record size.
  const std::size_t most = static_cast<std::size_t>(max_bytes) + 4096;
  // Sized for what fstat saw and one byte more, so the end is found without a second buffer; at
  // least 64 KiB, since files of the kernel's own file systems say 0 and hold more.
  std::string out;
  out.resize(std::min(std::max<std::size_t>(static_cast<std::size_t>(expected) + 1, 64 * 1024), most));
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (have > max_bytes) return too_large(max_bytes);
      out.resize(std::min(out.size() * 2, most));
    }
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure(errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > max_bytes) return too_large(max_bytes);
  out.resize(have);
  return out;
}

}  // namespace

std::expected<std::string, ReadFailure> read_opened_file(int fd, std::uint64_t max_bytes) {
  // The open did not wait; the fstat check now refuses everything that is not a regular file
  // before a single byte is read, and only then is the descriptor made blocking for the read.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return io_failure(errno);
  if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return read_bounded(fd, st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0, max_bytes);
}

std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path, FollowLinks follow,
                                                          std::uint64_t max_bytes) {
  int flags = small_file_open_flags | O_CLOEXEC;
  if (follow == FollowLinks::No) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return open_failure(errno);
  return read_opened_file(fd.get(), max_bytes);
}

std::expected<std::string, ReadFailure> read_regular_file_tail(const std::filesystem::path& path, FollowLinks follow,
                                                               std::uint64_t tail_bytes) {
  int flags = small_file_open_flags | O_CLOEXEC;
  if (follow == FollowLinks::No) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return open_failure(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return io_failure(errno);
  if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK)) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  const auto size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::uint64_t want = std::min(size, tail_bytes);
  off_t offset = static_cast<off_t>(size - want);
  std::string out(static_cast<std::size_t>(want), '\0');
  std::size_t have = 0;
  // Up to the size fstat saw: bytes appended meanwhile are not part of the tail as it was sized,
  // and a file cut short meanwhile ends the read early.
  while (have < out.size()) {
    const ssize_t n = ::pread(fd.get(), out.data() + have, out.size() - have, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure(errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    offset += n;
  }
  out.resize(have);
  return out;
}

std::expected<std::string, ReadFailure> read_regular_file_at(int dirfd, const std::string& name, FollowLinks follow,
                                                             std::uint64_t max_bytes) {
  int flags = small_file_open_flags | O_CLOEXEC;
  if (follow == FollowLinks::No) flags |= O_NOFOLLOW;
  UniqueFd fd(::openat(dirfd, name.c_str(), flags));
  if (!fd) return open_failure(errno);
  return read_opened_file(fd.get(), max_bytes);
}

}  // namespace qd
