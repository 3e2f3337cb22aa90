#pragma once
// "Disk full" set-ups: a small tmpfs in a mount namespace of the calling process alone (the
// suite runs as root), filled to its last block. Mount only inside test::in_fresh_process: the
// namespace stays with the process for good.
#include <filesystem>

namespace qd::test {

// Whether this process may make a mount namespace of its own, asked in a throw-away child.
bool can_mount_privately();

// A tmpfs of `size` (a mount option value such as "256k") mounted at dir, seen by this process
// alone; detached again when this goes.
class PrivateTmpfs {
 public:
  PrivateTmpfs(std::filesystem::path dir, const char* size);
  ~PrivateTmpfs();
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// Takes every free block of the file system that holds `file`, writing it; fails the test when
// any block is left.
void fill_disk(const std::filesystem::path& file);

}  // namespace qd::test
