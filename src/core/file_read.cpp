#include "core/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace qd {

namespace {

// Appends everything up to the end of the file; the errno that stopped it, else 0.
int read_to_end(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::unexpected<ReadFailure> io_failure(int err) {
  return std::unexpected(ReadFailure{ReadFailureKind::Io, os_error_text(err)});
}

std::unexpected<ReadFailure> too_large() {
  return std::unexpected(ReadFailure{ReadFailureKind::TooLarge, "larger than the limit"});
}

std::unexpected<ReadFailure> open_failure(int err) {
  const bool missing = err == ENOENT || err == ENOTDIR;
  return std::unexpected(ReadFailure{missing ? ReadFailureKind::Missing : ReadFailureKind::Io, os_error_text(err)});
}

// Reads what fd holds, never more than max_bytes: a file that grows while it is read is refused as
// soon as it passes the limit, however small it was when it was opened.
std::expected<std::string, ReadFailure> read_bounded(int fd, std::uint64_t expected, std::uint64_t max_bytes) {
  if (expected > max_bytes) return too_large();
  if (max_bytes == unlimited_read) {
    std::string out;
    if (expected > 0) out.reserve(static_cast<std::size_t>(expected));
    if (int err = read_to_end(fd, out)) return io_failure(err);
    return out;
  }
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
      if (have > max_bytes) return too_large();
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
  if (have > max_bytes) return too_large();
  out.resize(have);
  return out;
}

}  // namespace

std::expected<std::string, ReadFailure> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return std::unexpected(ReadFailure{ReadFailureKind::Missing, os_error_text(err)});
    return io_failure(err);
  }
  std::string out;
  if (int err = read_to_end(fd.get(), out)) return io_failure(err);
  return out;
}

std::expected<std::string, ReadFailure> read_opened_file(int fd, std::uint64_t max_bytes) {
  // The open did not wait; the fstat check now refuses everything that is not a regular file
  // before a single byte is read, and only then is the descriptor made blocking for the read.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return io_failure(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{ReadFailureKind::NotRegular, "not a regular file"});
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

std::expected<std::string, ReadFailure> read_regular_file_at(int dirfd, const std::string& name, FollowLinks follow,
                                                             std::uint64_t max_bytes) {
  int flags = small_file_open_flags | O_CLOEXEC;
  if (follow == FollowLinks::No) flags |= O_NOFOLLOW;
  UniqueFd fd(::openat(dirfd, name.c_str(), flags));
  if (!fd) return open_failure(errno);
  return read_opened_file(fd.get(), max_bytes);
}

}  // namespace qd
