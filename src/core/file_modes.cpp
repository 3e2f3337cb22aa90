#include "core/file_modes.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace qd {

namespace {

// Written once, before any thread exists, and read from children between fork and exec: plain
// lock-free atomics.
std::atomic<bool> g_private{false};
std::atomic<mode_t> g_user_mask{022};

// Whether this thread has its own file-system context (umask, working folder, root), which
// unshare(CLONE_FS) gives it for the rest of its life.
thread_local bool t_own_context = false;

}  // namespace

void keep_created_files_private() {
  if (g_private.load()) return;
  g_user_mask.store(::umask(077));
  g_private.store(true);
}

std::optional<mode_t> user_creation_mask() {
  if (!g_private.load()) return std::nullopt;
  return g_user_mask.load();
}

int give_user_creation_mode(int fd, mode_t requested) {
  auto mask = user_creation_mask();
  if (!mask) return 0;
  const mode_t mode = requested & ~*mask & 07777;
  if (::fchmod(fd, mode) == 0) return 0;
  if (errno != EBADF) return errno;
  // A descriptor opened with O_PATH takes no fchmod; its /proc name leads to the very same inode.
  char name[32];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  return ::chmod(name, mode) == 0 ? 0 : errno;
}

void restore_user_creation_mask() {
  if (g_private.load()) ::umask(g_user_mask.load());
}

UserCreationMaskScope::UserCreationMaskScope() {
  auto mask = user_creation_mask();
  if (!mask) return;
  if (!t_own_context) t_own_context = ::unshare(CLONE_FS) == 0;
  if (!t_own_context) return;
  previous_ = ::umask(*mask);
}

UserCreationMaskScope::~UserCreationMaskScope() {
  if (previous_) ::umask(*previous_);
}

}  // namespace qd
