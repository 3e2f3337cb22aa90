#pragma once
// The agent package packed among the application's resources: where it lies, whether the active
// agent matches it, and its verified install with npm into the application's own prefix.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "core/result.hpp"
#include "quelmaris_cli/detection.hpp"

namespace qd::cli {

// The package a build packs: its file name among the resources, its version and the SHA-256 the
// build was given for it (CMake's QD_BUNDLED_CLI_PACKAGE and QD_BUNDLED_CLI_SHA256; the test
// build's stand-in otherwise).
struct PackedAgent {
  std::string file_name;
  std::string version;
  std::string sha256;
};
// This build's, or nothing when it packs none.
std::optional<PackedAgent> build_packed_agent();

inline constexpr std::uint64_t npm_install_seconds = 180;
inline constexpr std::string_view bundled_cli_missing_message = "Bundled Quelmaris CLI package was not found.";
inline constexpr std::string_view no_packed_agent_message = "No packed agent is included in this build.";
inline constexpr std::string_view npm_missing_message = "Node.js/npm is required to install the bundled CLI.";
inline constexpr std::string_view npm_nothing_runs_message =
    "npm completed, but Drelvaunt could not execute any Quelmaris CLI installation";

// The folders the package lookup tries; a folder that cannot be determined is absent.
struct BundledPackageLocations {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> executable_dir;
  std::filesystem::path development_dir;
};

// The running application's, all relative to its executable: in a build tree the shell's resource
// folder is the executable's folder. Only the test build adds a development location (its
// resources folder, for test programs elsewhere in the tree).
BundledPackageLocations application_package_locations();
// For a program at `executable`: an installed one (<prefix>/bin/<program> with
// <prefix>/lib/quelmaris-drelvaunt beside it) has its resources there; any other layout has
// them in the executable's folder.
BundledPackageLocations package_locations_for(const std::filesystem::path& executable,
                                              const std::filesystem::path& development_dir);

// The first regular file (links followed) named `file_name` of: resource/_up_/resources/F,
// resource/resources/F, resource/F, executable/resources/F, executable/F, development/F.
std::optional<std::filesystem::path> find_bundled_cli_package(const BundledPackageLocations& where,
                                                              std::string_view file_name);

struct BundledCliStatus {
  // The packed package's version; none when the build packs no package.
  std::optional<std::string> version;
  bool available = false;
  bool installed = false;
  std::optional<std::string> installed_version;
  std::optional<std::string> installed_path;
  bool current = false;
  std::optional<std::string> package_path;
};
ordered_json write_bundled_cli_status(const BundledCliStatus& status);

// Probes (through the cache) for the active agent and describes it beside the packed package.
BundledCliStatus bundled_cli_status(const std::optional<PackedAgent>& packed,
                                    const std::optional<std::filesystem::path>& package,
                                    CliDetectionCache& cache = process_cli_detection_cache());

struct InstallSettings {
  // 64 hexadecimal digits, either letter case.
  std::string expected_sha256;
  // The version the install must detect afterwards.
  std::string version;
  // npm's prefix: the agent's program lands in prefix/bin.
  std::filesystem::path prefix;
  std::uint64_t npm_seconds = npm_install_seconds;
};

// SHA-256 of the whole file, read 64 KiB at a time, as lower-case hex; the OS error text on failure.
Result<std::string> file_sha256_hex(const std::filesystem::path& path);

// Checks the digest, runs "npm install --global --prefix <prefix>" on the package, detects again
// and insists on the packed version. Holds the agent install lock throughout.
Result<std::string> install_cli_package(const std::filesystem::path& package, const InstallSettings& settings,
                                        CliDetectionCache& cache = process_cli_detection_cache());

// Serialises everything that rewrites the application's agent installation (the package install and
// the agent's own update): two npm runs into one prefix at once can corrupt its tree.
std::mutex& cli_install_lock();

}  // namespace qd::cli
