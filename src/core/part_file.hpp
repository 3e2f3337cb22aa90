#pragma once
// A file on its way into a folder: written under a fresh hidden name beside where it will lie,
// owner-only while it is written, and either flushed and renamed into place whole or removed.
// What is downloaded goes through it, so a large body is never held in memory and a body that
// failed its checks never appears under its real name.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/atomic_write.hpp"
#include "core/unique_fd.hpp"

namespace qd {

class PartFile {
 public:
  // Created exclusively (never through a link) as ".<uuid>.part" in the folder open at dirfd
  // (O_PATH will do; the descriptor is duplicated, the caller keeps its own), mode 0600, open
  // for reading too so that a check can look at what was written before it is committed.
  static std::expected<PartFile, ReplaceFailure> create(int dirfd);

  PartFile() = default;
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  // Removes the file unless it was committed.
  ~PartFile();

  bool is_open() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  int dir() const { return dir_.get(); }
  const std::string& temp_name() const { return temp_name_; }
  std::uint64_t size() const { return size_; }

  // Appends the bytes; 0, or the errno of the failed write.
  int write(std::string_view bytes);

  enum class Existing { Replace, Keep };
  // Flushes the file, gives it `mode` less the process's umask, and renames it to `name` in its
  // folder, over an entry of that name (Replace) or failing with EEXIST when there is one
  // (Keep); then flushes the folder. Afterwards the file is no longer removed by this object.
  // Every failure but a taken name under Keep removes the file; after that one another name
  // may be tried.
  ReplaceResult commit(std::string_view name, mode_t mode, Existing existing);

  // Removes the file now (what a failed check does).
  void discard();

 private:
  UniqueFd dir_;
  UniqueFd fd_;
  std::string temp_name_;
  std::uint64_t size_ = 0;
};

// The process's file mode creation mask, read without changing it.
mode_t current_umask();

}  // namespace qd
