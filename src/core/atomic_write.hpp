#pragma once
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace qd {

// Writes bytes to target through a sibling ".<uuid>.tmp" created owner-only (0600 less the
// umask), flushed to disk and renamed over the target; the folder is flushed after the rename.
// A reader sees the old or the new content, never a mixture. Fails with one of "Invalid settings
// path", "Could not create settings directory", "Could not create settings file", "Could not save
// settings" or "Could not replace settings file"; a failure leaves no temporary file behind.
Result<void> write_private_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace qd
