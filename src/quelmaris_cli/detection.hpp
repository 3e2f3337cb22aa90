#pragma once
// Which copy of the command-line agent "quelmaris" the application runs: the PATH lookup and the
// application's own install, the cached version probe that picks the highest version, the program
// rule for a user-chosen path and the child command with the agent's six identification variables.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/executable_lookup.hpp"  // find_executables_on_path, find_executable_on_path
#include "core/result.hpp"
#include "core/supervised.hpp"

namespace qd::cli {

inline constexpr std::string_view cli_executable_name = "quelmaris";
inline constexpr std::string_view cli_version_argument = "--version";

struct DetectedCli {
  std::string path;     // as the PATH lookup produced it, U+FFFD for bytes that are not UTF-8
  std::string version;  // the version word: the token trimmed to digits and dots at its ends
  bool operator==(const DetectedCli&) const = default;
};

// The numbers of a version token, compared piece by piece; a proper prefix ranks lower.
using VersionKey = std::vector<std::uint64_t>;

struct VersionToken {
  VersionKey key;
  std::string word;
};

// The key of one token: characters other than ASCII digits and '.' trimmed from both ends, the
// rest split at '.', each piece an unsigned 64-bit decimal ('+' allowed in front), at least three
// pieces. Nothing when any of that fails.
std::optional<VersionToken> version_key(std::string_view token);

// The text split at every Unicode white-space character (the text is UTF-8).
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

// The first token of the output that yields a version key.
std::optional<VersionToken> find_version(std::string_view output);

struct CliDetectionLimits {
  std::uint64_t probe_seconds = 8;
  std::size_t max_candidates = 8;
  std::chrono::seconds found_reuse{300};
  std::chrono::seconds nothing_reuse{15};
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Where the application installs its packed agent with npm: a prefix of its own in the user's
// data folder (<data>/io.quelmaris.drelvaunt/agent-cli). An ordinary user can write there, and an
// agent the user installed elsewhere is never overwritten by it.
Result<std::filesystem::path> agent_install_prefix();
// The agent program of that prefix (prefix/bin/quelmaris), which detection probes after PATH:
// the prefix is rarely on PATH.
std::optional<std::filesystem::path> installed_agent_program();

// The outcome of the last probe and when it finished. One lock covers the whole detection,
// probes included, so concurrent callers wait and then reuse the fresh result.
class CliDetectionCache {
 public:
  explicit CliDetectionCache(CliDetectionLimits limits = {}, MonotonicClock clock = {});

  std::optional<DetectedCli> detect();
  // Back to never probed; waits for a running detection.
  void clear();

 private:
  struct NeverProbed {};
  struct NothingFound {};
  std::mutex mutex_;
  CliDetectionLimits limits_;
  MonotonicClock clock_;
  std::chrono::steady_clock::time_point checked_at_{};
  std::variant<NeverProbed, NothingFound, DetectedCli> result_ = NeverProbed{};
};

// The one cache of this process.
CliDetectionCache& process_cli_detection_cache();
std::optional<DetectedCli> detect_cli();
void clear_cli_detection_cache();

// A present, non-blank path trimmed (not checked), else the detected copy, else the bare name.
std::string resolve_cli_program(const std::optional<std::string>& cli_path,
                                CliDetectionCache& cache = process_cli_detection_cache());

// The six variables every run of the agent (and of npm installing it) carries, in order.
struct IdentityVariable {
  std::string_view name;
  std::string_view value;
};
inline constexpr IdentityVariable cli_identity_variables[] = {
    {"QUELMARIS_SOURCE_PRODUCT_ID", "quelmaris-drelvaunt"},
    {"QUELMARIS_ACTIVE_APPLICATION_ID", "drelvaunt-agent-chat"},
    {"QUELMARIS_ACTIVE_SURFACE_ID", "agent-chat"},
    {"QUELMARIS_WORKSPACE_KIND", "desktop-development-workspace"},
    {"QUELMARIS_CAPABILITY_CATALOG_VERSION", "2026.08.03.1"},
    {"QUELMARIS_CAPABILITY_SCOPE_ID", "drelvaunt.developer"},
};

// Not yet started: the program, the arguments in order and the identification variables over
// the inherited environment. Callers add the working folder.
ProcessCommand cli_command(std::string program, std::vector<std::string> args);

// The operations that start the agent themselves refuse the bare name when PATH has no such
// program, rather than failing to start it.
bool bare_cli_name_missing(std::string_view program);

}  // namespace qd::cli
