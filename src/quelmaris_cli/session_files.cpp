/*
 * Finds the agent's session files, picks the one that counts and reads fields from it. Each path
 * is read, parsed and unwrapped into a candidate, and unreadable, malformed or retired files drop
 * out on the way. The remaining candidates are ranked by age, token and position. The order of the
 * path list therefore carries meaning: a path's index decides both whether it is preferred and who
 * wins a tie, so inserting a path changes the choice.
 */
#include "quelmaris_cli/session_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <tuple>

#include "core/file_read.hpp"
#include "core/paths.hpp"
#include "core/text_cut.hpp"
#include "core/utf8_text.hpp"

namespace qd::cli {

namespace fs = std::filesystem;

namespace {

// Only a JSON true counts; the string "true" or the number 1 does not retire a file.
bool is_retired(const json& v) {
  if (!v.is_object()) return false;
  auto it = v.find("credentialsRetired");
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// The agent's sign-in files hold a token and a few names; a megabyte is far past any of them.
constexpr std::uint64_t max_session_file_bytes = 1024 * 1024;

// The whole file, or nothing when it is no regular file or cannot be read (a folder of that
// name, a read error, larger than the cap); the stream library would throw for a folder.
std::optional<std::string> read_text_file(const fs::path& p) {
  auto bytes = read_regular_file(p, FollowLinks::Yes, max_session_file_bytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// A failed stat gives time zero, so the candidate ranks as very old instead of being dropped.
timespec modification_time(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return timespec{0, 0};
  return st.st_mtim;
}

}  // namespace

std::vector<fs::path> cli_config_paths() {
  std::vector<fs::path> out;
  auto home = home_dir();
  if (home) {
    out.push_back(*home / ".quelmaris" / "config.json");
    out.push_back(*home / ".quelmaris" / "auth.json");
    out.push_back(*home / ".quelmaris" / "session.json");
  }
  if (auto config = user_config_dir()) {
    out.push_back(*config / "quelmaris-cli" / "config.json");
    out.push_back(*config / "quelmaris-cli-nodejs" / "Config" / "config.json");
    out.push_back(*config / "quelmaris-cli-nodejs" / "config.json");
  }
  if (const char* appdata = std::getenv("APPDATA"); appdata && is_valid_utf8(appdata)) {
    out.push_back(fs::path(appdata) / "quelmaris-cli-nodejs" / "Config" / "config.json");
    out.push_back(fs::path(appdata) / "quelmaris-cli" / "config.json");
  }
  return out;
}

// An empty string is still a string and ends the search: {"authToken": 5, "token": "x"} gives "x",
// but {"authToken": "", "token": "x"} gives "".
std::optional<std::string> first_string_field(const json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return std::nullopt;
  for (auto key : keys) {
    auto it = value.find(std::string(key));
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> user_string_field(const json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return std::nullopt;
  auto user = value.find("user");
  if (user == value.end()) return std::nullopt;
  return first_string_field(*user, keys);
}

std::optional<std::string> session_token(const json& value) {
  auto raw = first_string_field(value, {"authToken", "token", "accessToken"});
  if (!raw) return std::nullopt;
  const std::string_view t = trim_white_space(*raw);
  // Tested after trimming, so white space around the token does no harm while a control character
  // inside it makes the token count as absent.
  if (t.empty() || has_ascii_control(t)) return std::nullopt;
  return std::string(t);
}

bool has_cli_token(const json& value) {
  auto raw = first_string_field(value, {"authToken", "token", "accessToken"});
  return raw && !trim_white_space(*raw).empty();
}

std::optional<json> read_cli_config() {
  std::vector<CliConfigCandidate> all;
  const auto paths = cli_config_paths();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto text = read_text_file(paths[i]);
    if (!text || !is_valid_utf8(*text)) continue;
    // Another program's file: read strictly, and a file the reader refuses is passed over.
    auto parsed = parse_json_strict(*text);
    if (!parsed) continue;
    json doc = std::move(*parsed);
    if (is_retired(doc)) continue;
    json value;
    // {"data": {"token": "t"}} is reduced to {"token": "t"}. A document whose data is missing or
    // no object is kept whole. The retired mark is looked for at both levels, and either one drops
    // the file.
    if (auto data = doc.is_object() ? doc.find("data") : doc.end(); doc.is_object() && data != doc.end() && data->is_object()) {
      if (is_retired(*data)) continue;
      value = *data;
    } else {
      value = std::move(doc);
    }
    // The index is the position in the path list, not in this vector, so skipped files do not
    // shift it.
    all.push_back(CliConfigCandidate{std::move(value), modification_time(paths[i]), i});
  }
  // One of the first three paths counts even without a token, a later one only with a token. If no
  // candidate is preferred, all of them compete.
  auto preferred = [](const CliConfigCandidate& c) { return c.index <= 2 || has_cli_token(c.value); };
  bool any_preferred = false;
  for (const auto& c : all) any_preferred = any_preferred || preferred(c);
  const CliConfigCandidate* best = nullptr;
  // The tuple is compared from left to right. With equal times and a token in both, indexes 1 and
  // 3 become -1 and -3, so index 1 wins. The cast comes before the minus because negating an
  // unsigned index would wrap.
  auto rank = [](const CliConfigCandidate& c) {
    // Greater wins: newer, then holding a token, then the lower index.
    return std::make_tuple(c.modified.tv_sec, c.modified.tv_nsec, has_cli_token(c.value), -static_cast<long long>(c.index));
  };
  for (const auto& c : all) {
    if (any_preferred && !preferred(c)) continue;
    // The pointer stays valid because the vector no longer grows. Indexes differ, so two ranks are
    // never equal.
    if (!best || rank(*best) < rank(c)) best = &c;
  }
  if (!best) return std::nullopt;
  return best->value;
}

// " base/path// " becomes "base/path", and "///" gives the fallback, which is returned exactly as
// passed in.
std::string normalize_base_url(std::string_view text, std::string_view fallback) {
  std::string_view t = trim_white_space(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return std::string(fallback);
  return std::string(t);
}

}  // namespace qd::cli
