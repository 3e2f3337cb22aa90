/*
 * Finds the copy of the agent to run by asking each candidate for its version and keeping the
 * highest. Candidates come from PATH and then from the application's own prefix; the output of
 * each probe is split into words, and the first word that parses as a version ranks that copy. The
 * outcome, found or not, is kept in a cache with a separate lifetime for each case, under one
 * lock. The program rule and the command builder at the end turn that outcome, or a path chosen by
 * the user, into a child process description.
 */
#include "quelmaris_cli/detection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <set>

#include "core/paths.hpp"
#include "core/text_cut.hpp"
#include "core/utf8_text.hpp"

namespace qd::cli {

namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to a regular file counts; a path that cannot be examined counts as
// not regular.
bool is_regular_path(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A piece of a version: ASCII digits with an optional '+' in front, at most 2^64 - 1.
std::optional<std::uint64_t> parse_piece(std::string_view piece) {
  // from_chars accepts no plus sign, so one is removed by hand. "+7" gives 7, while "+" alone and
  // "++7" give nothing.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The whole piece must be consumed: "3rc" stops at the 'r' and is refused, and 2^64 is refused
  // as out of range instead of wrapping round.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

bool version_edge(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// The code point at text[i] and its length in bytes; the text comes from a lossy decoder, so a
// broken sequence cannot occur, but one is read as a single non-space byte.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  // For example, the bytes E2 80 89 give (2 << 12) | (0 << 6) | 9 = 0x2009, a thin space of length
  // 3.
  const auto b = static_cast<unsigned char>(text[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= text.size()) return -1;
    const auto c = static_cast<unsigned char>(text[i + k]);
    return (c & 0xC0) == 0x80 ? (c & 0x3F) : -1;
  };
  if (b < 0x80) return {b, 1};
  if ((b & 0xE0) == 0xC0) {
    int c1 = cont(1);
    if (c1 >= 0) return {static_cast<char32_t>(((b & 0x1F) << 6) | c1), 2};
  } else if ((b & 0xF0) == 0xE0) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) return {static_cast<char32_t>(((b & 0x0F) << 12) | (c1 << 6) | c2), 3};
  } else if ((b & 0xF8) == 0xF0) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0)
      return {static_cast<char32_t>(((b & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3), 4};
  }
  // A length of 1 keeps the caller's loop moving past a broken sequence, and U+FFFD is not white
  // space, so the byte stays inside its token.
  return {0xFFFD, 1};
}

// Unicode's White_Space property.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// "v1.12.3-beta" is trimmed to "1.12.3" and gives the key {1, 12, 3}. "1.2.3-rc1" ends in a digit,
// so nothing is trimmed and the piece "3-rc1" makes the whole token fail.
std::optional<VersionToken> version_key(std::string_view token) {
  std::size_t begin = 0, end = token.size();
  while (begin < end && !version_edge(token[begin])) ++begin;
  while (end > begin && !version_edge(token[end - 1])) --end;
  const std::string_view word = token.substr(begin, end - begin);
  VersionKey key;
  std::size_t start = 0;
  while (true) {
    const auto dot = word.find('.', start);
    auto piece = parse_piece(word.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // An empty piece fails too, so "1..2", a trailing dot as in "1.2.3." and a token trimmed to
    // nothing are all refused.
    if (!piece) return std::nullopt;
    key.push_back(*piece);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (key.size() < 3) return std::nullopt;
  return VersionToken{std::move(key), std::string(word)};
}

// The tokens are views into the text, which must outlive them. Runs of white space, and white
// space at either end, produce no empty tokens.
std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t token_start = 0, i = 0;
  while (i < text.size()) {
    auto [cp, len] = code_point_at(text, i);
    if (is_unicode_white_space(cp)) {
      if (i > token_start) tokens.push_back(text.substr(token_start, i - token_start));
      token_start = i + len;
    }
    i += len;
  }
  if (text.size() > token_start) tokens.push_back(text.substr(token_start));
  return tokens;
}

// The first match wins, not the highest: "quelmaris 1.4.2 node 20.1.0" gives 1.4.2. The result
// owns its word, so it may outlive the output.
std::optional<VersionToken> find_version(std::string_view output) {
  for (std::string_view token : split_unicode_white_space(output))
    if (auto v = version_key(token)) return v;
  return std::nullopt;
}

Result<fs::path> agent_install_prefix() {
  TRY(fs::path data, app_data_dir());
  return data / "agent-cli";
}

// Builds the path without checking that the program exists; detect() does that before it probes.
std::optional<fs::path> installed_agent_program() {
  auto prefix = agent_install_prefix();
  if (!prefix) return std::nullopt;
  return *prefix / "bin" / std::string(cli_executable_name);
}

CliDetectionCache::CliDetectionCache(CliDetectionLimits limits, MonotonicClock clock)
    : limits_(limits), clock_(clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); })) {}

std::optional<DetectedCli> CliDetectionCache::detect() {
  std::lock_guard lock(mutex_);
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // A remembered copy is reused only while its file is still there, so removing it leads to a new
  // probe at once. Ages are cut to whole seconds: 299.9 counts as 299 and is still fresh, 300 is
  // not.
  if (auto* found = std::get_if<DetectedCli>(&result_)) {
    if (is_regular_path(found->path) && duration_cast<seconds>(clock_() - checked_at_) < limits_.found_reuse)
      return *found;
  } else if (std::holds_alternative<NothingFound>(result_)) {
    if (duration_cast<seconds>(clock_() - checked_at_) < limits_.nothing_reuse) return std::nullopt;
  }

  // A failed PATH lookup counts as an empty list, so the application's own install still gets its
  // chance. The limit is applied before duplicates and non-regular files are dropped, so those use
  // up places as well.
  std::vector<fs::path> listed = find_executables_on_path(cli_executable_name).value_or(std::vector<fs::path>{});
  if (listed.size() > limits_.max_candidates) listed.resize(limits_.max_candidates);
  // The application's own install comes after PATH and outside its limit, so a PATH crowded with
  // copies cannot hide it, and a copy on PATH wins a tie of versions.
  if (auto own = installed_agent_program(); own && ::access(own->c_str(), X_OK) == 0) listed.push_back(*own);
  std::set<std::string> seen;
  std::optional<VersionToken> best_version;
  std::optional<std::string> best_path;
  for (const fs::path& entry : listed) {
    const std::string text = entry.string();
    if (!is_regular_path(text)) continue;
    // Duplicates are recognised by path text alone; one program reached through two different
    // paths is probed twice.
    if (!seen.insert(text).second) continue;
    // A copy that fails to run, or whose output holds no version, is passed over without ending
    // the search.
    auto output = run_checked(cli_command(text, {std::string(cli_version_argument)}), limits_.probe_seconds);
    if (!output) continue;
    auto version = find_version(*output);
    if (!version) continue;
    if (best_version && !(best_version->key < version->key)) continue;
    best_version = std::move(version);
    best_path = utf8_lossy(text);
  }
  // Read after the probes, so that slow ones do not use up the reuse period of their own result.
  checked_at_ = clock_();
  if (!best_version) {
    result_ = NothingFound{};
    return std::nullopt;
  }
  DetectedCli detected{*best_path, best_version->word};
  result_ = detected;
  return detected;
}

void CliDetectionCache::clear() {
  std::lock_guard lock(mutex_);
  result_ = NeverProbed{};
}

CliDetectionCache& process_cli_detection_cache() {
  static CliDetectionCache cache;
  return cache;
}

std::optional<DetectedCli> detect_cli() { return process_cli_detection_cache().detect(); }

void clear_cli_detection_cache() { process_cli_detection_cache().clear(); }

// A path given by the caller bypasses the cache. Otherwise this may block while the candidates are
// probed, and the bare name is left for the launch to look up.
std::string resolve_cli_program(const std::optional<std::string>& cli_path, CliDetectionCache& cache) {
  if (cli_path) {
    const std::string_view trimmed = trim_white_space(*cli_path);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto found = cache.detect()) return found->path;
  return std::string(cli_executable_name);
}

ProcessCommand cli_command(std::string program, std::vector<std::string> args) {
  ProcessCommand command{std::move(program), std::move(args), std::nullopt, {}};
  for (const auto& v : cli_identity_variables) command.env[std::string(v.name)] = std::string(v.value);
  return command;
}

// Concerns the bare name alone; any other program text yields false, even if no such file exists.
bool bare_cli_name_missing(std::string_view program) {
  return program == cli_executable_name && !find_executable_on_path(cli_executable_name);
}

}  // namespace qd::cli
