#include "core/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/runtime_area.hpp"
#include "core/unique_fd.hpp"
#include "core/uuid.hpp"

namespace qd {

Result<void> write_private_atomic(const std::filesystem::path& target, std::string_view bytes) {
  // The root and the empty path have no folder to put a sibling in.
  if (target.empty() || target.relative_path().empty()) return fail("Invalid settings path");
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("Could not create settings directory");

  std::filesystem::path tmp = dir / ("." + new_uuid_v4() + ".tmp");
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail("Could not create settings file");

  // A failed write leaves nothing behind: the name is never reused, so a kept temp file would
  // only pile up beside the user's files.
  auto abandon = [&](const char* message) {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(message);
  };
  if (write_all(fd.get(), bytes) != 0) return abandon("Could not save settings");
  if (::fsync(fd.get()) != 0) return abandon("Could not save settings");
  if (fd.reset() != 0) return abandon("Could not save settings");
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon("Could not replace settings file");

  // Make the rename itself durable, so a crash right after success cannot bring the old file back.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
  return {};
}

}  // namespace qd
