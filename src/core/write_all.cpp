/*
 * Drops each part the descriptor took from the front of the view and writes again until none is
 * left; empty input returns 0 without a write.
 */
#include "core/write_all.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace qd {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace qd
