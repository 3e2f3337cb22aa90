#pragma once
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace qd {

// Writes bytes to target through a sibling "<uuid>.tmp" created owner-only, flushed to disk and
// renamed over the target; the folder is flushed too, so a crash leaves the old or the new file.
Result<void> write_private_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace qd
