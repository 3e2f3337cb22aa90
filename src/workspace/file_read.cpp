#include "workspace/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/result.hpp"

namespace qd {

std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path, FollowLinks follow) {
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer; the fstat check then
  // refuses everything that is not a regular file before a single byte is read.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (follow == FollowLinks::No) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    const bool missing = err == ENOENT || err == ENOTDIR;
    return std::unexpected(ReadFailure{missing ? ReadFailureKind::Missing : ReadFailureKind::Io,
                                       os_error_text(err)});
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(ReadFailure{ReadFailureKind::Io, os_error_text(errno)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{ReadFailureKind::NotRegular, "not a regular file"});
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure{ReadFailureKind::Io, os_error_text(errno)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace qd
