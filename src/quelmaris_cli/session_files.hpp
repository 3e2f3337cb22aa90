#pragma once
// The agent's own session files: where they may lie, which one counts, and what is read from it.
// The application never writes them; the logout only deletes them.
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"

namespace qd::cli {

// In this order, rows whose folder is unknown left out: home/.quelmaris/{config,auth,session}.json,
// config/quelmaris-cli/config.json, config/quelmaris-cli-nodejs/Config/config.json,
// config/quelmaris-cli-nodejs/config.json, APPDATA/quelmaris-cli-nodejs/Config/config.json,
// APPDATA/quelmaris-cli/config.json.
std::vector<std::filesystem::path> cli_config_paths();

struct CliConfigCandidate {
  json value;
  timespec modified{};
  std::size_t index = 0;
};

// The session the agent counts as current, or nothing.
std::optional<json> read_cli_config();

// The first string among the keys, passing over keys whose value is not a string.
std::optional<std::string> first_string_field(const json& value, std::initializer_list<std::string_view> keys);
// The same inside the object `user`.
std::optional<std::string> user_string_field(const json& value, std::initializer_list<std::string_view> keys);

// The first string among authToken, token, accessToken is not blank.
bool has_cli_token(const json& value);
// That string trimmed; nothing when absent, blank, or holding a control character (a token with
// CR or LF in it would split the headers it is sent in, so it counts as no token at all).
std::optional<std::string> session_token(const json& value);

// Trimmed, every trailing '/' removed; the fallback when nothing is left.
std::string normalize_base_url(std::string_view text, std::string_view fallback);

}  // namespace qd::cli
