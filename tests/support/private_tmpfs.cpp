/*
 * Mounts a size-limited tmpfs in a mount namespace of the calling process and fills a file system
 * to the last block. The probe and PrivateTmpfs share one mount routine, but the probe runs it in
 * a forked child, whose namespace and mount vanish when it exits.
 */
#include "support/private_tmpfs.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qd::test {

namespace fs = std::filesystem;

namespace {

bool mount_private_tmpfs(const fs::path& dir, const char* size) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Without this the mount would travel back to the parent namespace through shared propagation.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size + ",mode=0700").c_str()) == 0;
}

}  // namespace

bool can_mount_privately() {
  const fs::path dir = fs::temp_directory_path() / ("qd-mount-probe-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const pid_t pid = ::fork();
  // _exit keeps the child from running exit handlers and flushing buffers copied from the parent.
  if (pid == 0) ::_exit(mount_private_tmpfs(dir, "64k") ? 0 : 1);
  int status = 1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  fs::remove(dir);
  return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

PrivateTmpfs::PrivateTmpfs(fs::path dir, const char* size)
    : dir_(std::move(dir)), mounted_(mount_private_tmpfs(dir_, size)) {}

PrivateTmpfs::~PrivateTmpfs() {
  // Detaching works even while files on the mount are still open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

void fill_disk(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_TRUE(f);
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string chunk(65536, 'f');
  // Each size is written until it no longer fits, then halved: 65536, 32768 and so on down to 1
  // byte, which uses up the last partial space.
  for (std::size_t n = chunk.size(); n > 0; n /= 2)
    while (std::fwrite(chunk.data(), 1, n, f) == n) {
    }
  std::fclose(f);
  struct statvfs st {};
  ASSERT_EQ(::statvfs(file.parent_path().c_str(), &st), 0);
  ASSERT_EQ(st.f_bavail, 0u) << "the disk is full";
}

}  // namespace qd::test
