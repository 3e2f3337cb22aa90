#include "core/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path, FollowLinks follow) {
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer; the fstat check then
  // refuses everything that is not a regular file before a single byte is read.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (follow == FollowLinks::No) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    const int err = errno;
    const bool missing = err == ENOENT || err == ENOTDIR;
    return std::unexpected(ReadFailure{missing ? ReadFailureKind::Missing : ReadFailureKind::Io,
                                       os_error_text(err)});
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return io_failure(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{ReadFailureKind::NotRegular, "not a regular file"});
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  if (int err = read_to_end(fd.get(), out)) return io_failure(err);
  return out;
}

}  // namespace qd
