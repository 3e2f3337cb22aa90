#pragma once
// The one writer that replaces a file whole: the bytes go to a sibling temporary file, created
// exclusively and never through a link, flushed to disk and renamed over the target, so a reader
// sees the old or the new content, never a mixture, and a link planted under the temporary name
// is never followed. Every file the app writes for itself goes through it.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qd {

// Where a replacement stopped; each caller words the failure its own way.
enum class ReplaceStep {
  Path,    // the target names no file in a folder (the root, an empty path)
  Folder,  // the folder to hold it could not be made or opened
  Create,  // the temporary file could not be created
  Write,   // writing, flushing or closing it failed
  Stage,   // the old file could not be kept aside (ReplaceOptions::keep_previous)
  Commit,  // the rename over the target failed
};

struct ReplaceFailure {
  ReplaceStep step;
  int err = 0;  // the system error behind it (0 for Path)
};

using ReplaceResult = std::expected<void, ReplaceFailure>;

// The failure of one step, as the writers here answer it.
inline std::unexpected<ReplaceFailure> replace_stopped(ReplaceStep step, int err) {
  return std::unexpected(ReplaceFailure{step, err});
}

// A name that stays in the folder it is looked up in: not empty, no ".", "..", slash or NUL.
bool single_name(std::string_view name);

struct ReplaceOptions {
  // The new file's permission bits, less the umask.
  mode_t mode = 0600;
  // A fixed temporary name; what an earlier failed save left under it is removed first (a link
  // is removed, not followed). Empty: "." and a fresh random UUID and ".tmp", never reused.
  std::string temp_name{};
  // While the new file is committed the old one is kept aside as "<name>.previous" too (a
  // second link to it, or a copy where the file system has no links), removed again once the
  // commit has succeeded or failed; the target name itself stays in place throughout. A stale
  // copy there goes first when there is an old file to keep.
  bool keep_previous = false;
  // Runs on the new temporary file before a byte is written, to give it an owner and bits of
  // its own (a file of the user's keeps the bits it had); an errno it answers stops the
  // replacement at ReplaceStep::Create.
  std::function<int(int fd)> prepare{};
};

// Replaces the entry `name` (a single name, no "/") of the folder open at dirfd (O_PATH will
// do). The temporary file is removed again on every failure; the folder is flushed after the
// rename.
ReplaceResult replace_file_at(int dirfd, std::string_view name, std::string_view bytes,
                              const ReplaceOptions& options = {});

// The same for a path: the parent folder and its missing ancestors are made first (0777 less
// the umask), then the folder is opened once and everything else happens beneath it.
ReplaceResult replace_file(const std::filesystem::path& target, std::string_view bytes,
                           const ReplaceOptions& options = {});

// Owner-only files (0600 less the umask). A failure is one of the writer's five sentences
// ("Invalid settings path", "Could not create settings directory", "Could not create settings
// file", "Could not save settings", "Could not replace settings file"), followed by the file it
// could not save and the system's reason, as in "Could not save settings: /…/profiles.json: No
// space left on device (os error 28)".
Result<void> write_private_atomic(const std::filesystem::path& target, std::string_view bytes);
Result<void> write_private_atomic_at(int dirfd, std::string_view name, std::string_view bytes);
// That message for a failure of the file `target` (left out when empty).
std::string private_write_message(const ReplaceFailure& failure, const std::filesystem::path& target = {});

}  // namespace qd
