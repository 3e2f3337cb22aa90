/*
 * Closes the old descriptor after storing the new, returning close's errno.
 */
#include "core/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace qd {

int UniqueFd::reset(int fd) {
  const int held = fd_;
  fd_ = fd;
  if (held < 0) return 0;
  return ::close(held) == 0 ? 0 : errno;
}

}  // namespace qd
