#include "core/part_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "core/runtime_area.hpp"
#include "core/uuid.hpp"

namespace qd {

mode_t current_umask() {
  // umask(2) can only be read by setting it, which would race every other thread creating a
  // file; the kernel shows it in the status file instead.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  return 022;
}

std::expected<PartFile, ReplaceFailure> PartFile::create(int dirfd) {
  PartFile part;
  part.dir_ = UniqueFd(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!part.dir_) return replace_stopped(ReplaceStep::Folder, errno);
  part.temp_name_ = "." + new_uuid_v4() + ".part";
  part.fd_ = UniqueFd(
      ::openat(part.dir_.get(), part.temp_name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!part.fd_) {
    const int err = errno;
    part.temp_name_.clear();
    return replace_stopped(ReplaceStep::Create, err);
  }
  // Whatever the umask, nobody else may read a body before it has passed its checks.
  if (::fchmod(part.fd_.get(), 0600) != 0) {
    const int err = errno;
    part.discard();
    return replace_stopped(ReplaceStep::Create, err);
  }
  return part;
}

PartFile::PartFile(PartFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      fd_(std::move(other.fd_)),
      temp_name_(std::exchange(other.temp_name_, {})),
      size_(std::exchange(other.size_, 0)) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    discard();
    dir_ = std::move(other.dir_);
    fd_ = std::move(other.fd_);
    temp_name_ = std::exchange(other.temp_name_, {});
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PartFile::~PartFile() { discard(); }

int PartFile::write(std::string_view bytes) {
  if (!fd_) return EBADF;
  if (int err = write_all(fd_.get(), bytes)) return err;
  size_ += bytes.size();
  return 0;
}

ReplaceResult PartFile::commit(std::string_view name_view, mode_t mode, Existing existing) {
  if (temp_name_.empty()) return replace_stopped(ReplaceStep::Write, EBADF);
  auto abandon = [&](ReplaceStep step, int err) {
    discard();
    return replace_stopped(step, err);
  };
  if (!single_name(name_view)) return abandon(ReplaceStep::Path, 0);
  const std::string name(name_view);
  // Closed by an earlier commit that met a taken name: already flushed and given its mode.
  if (fd_) {
    if (::fsync(fd_.get()) != 0) return abandon(ReplaceStep::Write, errno);
    if (::fchmod(fd_.get(), mode & ~current_umask()) != 0) return abandon(ReplaceStep::Write, errno);
    if (int err = fd_.reset()) return abandon(ReplaceStep::Write, err);
  }
  const unsigned flags = existing == Existing::Keep ? RENAME_NOREPLACE : 0;
  if (::renameat2(dir_.get(), temp_name_.c_str(), dir_.get(), name.c_str(), flags) != 0) {
    const int err = errno;
    // The caller may try another name; the file stays until then (or until it is discarded).
    if (existing == Existing::Keep && err == EEXIST) return replace_stopped(ReplaceStep::Commit, err);
    return abandon(ReplaceStep::Commit, err);
  }
  temp_name_.clear();
  // Make the rename itself durable, so a crash right after success cannot lose the file.
  UniqueFd dir(::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

void PartFile::discard() {
  fd_.reset();
  if (!temp_name_.empty() && dir_) ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
  temp_name_.clear();
  size_ = 0;
}

}  // namespace qd
