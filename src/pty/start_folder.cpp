#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/user_path.hpp"
#include "core/utf8_text.hpp"
#include "pty/pty.hpp"

namespace qd {

Result<void> check_start_folder(const std::string& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0)
    return fail("Path does not exist: " + utf8_lossy(folder) + nearest_existing_folder_hint(folder));
  if (!S_ISDIR(st.st_mode)) return fail("Not a directory: " + utf8_lossy(folder));
  // Entering is all the shell needs; whether the folder may be listed is its own business.
  if (::access(folder.c_str(), X_OK) != 0) return fail("Cannot enter the folder: " + os_error_text(errno));
  return {};
}

}  // namespace qd
