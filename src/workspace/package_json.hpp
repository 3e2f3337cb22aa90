#pragma once
// The project's package.json as the dev-server command and the validation read it, so both give
// the same answer for the same file.
#include <filesystem>
#include <optional>

#include "core/json_record.hpp"
#include "core/result.hpp"

namespace qd {

// The document in `folder`/package.json. None when the file cannot be read as UTF-8 text
// (missing, a folder, unreadable, other bytes); "Invalid package.json: {reader's message}" when
// it is text but not JSON.
Result<std::optional<json>> read_package_json(const std::filesystem::path& folder);

}  // namespace qd
