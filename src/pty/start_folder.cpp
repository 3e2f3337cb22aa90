#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/utf8_text.hpp"
#include "pty/pty.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

bool exists_followed(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// The closest folder above a path that is missing, so that the refusal points at the part of a
// mistyped path that is wrong. No folder has a name as long as the system's limit, so the walk
// starts at the first parent short enough to exist.
std::string nearest_existing_hint(const fs::path& missing) {
  fs::path start = missing.parent_path();
  if (start.native().size() >= PATH_MAX) {
    const auto cut = start.native().rfind('/', PATH_MAX - 1);
    start = cut == std::string::npos ? fs::path() : fs::path(start.native().substr(0, cut == 0 ? 1 : cut));
  }
  for (fs::path p = start; !p.empty(); p = p.parent_path()) {
    if (exists_followed(p))
      return " (nearest existing folder: '" + utf8_lossy(p.native()) +
             "' -- check the remaining path for typos or extra spaces)";
    if (p == p.parent_path()) break;
  }
  return {};
}

}  // namespace

Result<void> check_start_folder(const std::string& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0)
    return fail("Path does not exist: " + utf8_lossy(folder) + nearest_existing_hint(folder));
  if (!S_ISDIR(st.st_mode)) return fail("Not a directory: " + utf8_lossy(folder));
  // Entering is all the shell needs; whether the folder may be listed is its own business.
  if (::access(folder.c_str(), X_OK) != 0) return fail("Cannot enter the folder: " + os_error_text(errno));
  return {};
}

}  // namespace qd
