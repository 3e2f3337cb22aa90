#include "core/beneath.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace qd {

int open_beneath(int dirfd, const char* path, int flags, std::uint64_t resolve) {
  struct open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename raced the kernel's own ".." checks; the lookup is simply repeated.
    if ((errno == EAGAIN || errno == EINTR) && attempt < 64) continue;
    return -errno;
  }
}

}  // namespace qd
