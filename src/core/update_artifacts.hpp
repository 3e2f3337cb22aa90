#pragma once
// Files kept between commands in a named area folder of the runtime area (the updater's
// "updates"), each with an identity sidecar, within a byte budget and a maximum age.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/part_file.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace qd {

// Stores `data` as "<32 hex digits>.<extension>" and `identity` beside it as the ".sha256"
// sidecar, after deleting files of the area older than `max_age`; returns the artifact's path.
// Serialised per area by the area lock.
Result<std::filesystem::path> persist_artifact(std::string_view area, std::string_view extension,
                                               std::string_view data, std::string_view identity,
                                               std::uint64_t byte_budget, std::chrono::nanoseconds max_age);

// The area folder (made when missing), open O_PATH: where a file to be stored with
// persist_artifact_file is written first.
Result<UniqueFd> open_artifact_area(std::string_view area);

// persist_artifact for a file already written into the area folder (a PartFile made in the
// folder open_artifact_area gave): the same sweep, budget, names and sidecar, the file renamed
// into place rather than written, given mode 0666 less the umask. On a failure it is removed.
Result<std::filesystem::path> persist_artifact_file(std::string_view area, std::string_view extension, PartFile& file,
                                                    std::string_view identity, std::uint64_t byte_budget,
                                                    std::chrono::nanoseconds max_age);

// The canonical path of `path` when it names a regular file inside the area folder.
Result<std::filesystem::path> find_artifact(const std::filesystem::path& path, std::string_view area);

// The sidecar's path for an artifact path: its extension followed by ".sha256" in place of the
// extension ("<name>..sha256" for an artifact without one).
std::filesystem::path artifact_sidecar_path(const std::filesystem::path& artifact);

}  // namespace qd
