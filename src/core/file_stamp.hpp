#pragma once
// What identifies one version of a file well enough to reuse what was read from it without
// reading it again. The atomic writer renames a fresh file into place, so every save of ours
// changes the inode; the change time catches an editor or a copy that writes in place and sets
// the modification time back.
#include <sys/stat.h>

#include <cstdint>

namespace qd {

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileStamp&) const = default;

  static std::int64_t ns_of(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }
  static FileStamp of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
  }
};

}  // namespace qd
