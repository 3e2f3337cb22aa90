#pragma once
// The user's own text-provider key and its settings. The key lives only in the vault; the
// provider's base URL and model live in the `byok` section of the agent runtime's YAML
// configuration.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "core/command_reach.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"

namespace qd {

// What a call that reads or changes the key store's state touches, for the order of a window's
// calls: the key, and the agent runtime's configuration it is read from, a file the page can also
// write through the file commands.
inline std::vector<Touch> text_provider_key_reach() {
  return {Touch::store("byok"), Touch::file({".config", "quelmaris", "config.yaml"})};
}

// The vault account (under byok_vault_service) that holds the key.
inline constexpr std::string_view byok_text_account = "v4-text";

struct ByokTextStatus {
  bool has_api_key = false;
  std::string base_url;
  std::string model;
  std::string config_path;
};

ordered_json byok_status_to_json(const ByokTextStatus& status);

// The configuration's root mapping as load_v4_config reads it. A plaintext `byok.api_key` is
// moved into the vault and blanked in the file first.
Result<YAML::Node> read_v4_config(const std::filesystem::path& path);

Result<ByokTextStatus> build_byok_text_status(const std::filesystem::path& path, const YAML::Node& root);
Result<ByokTextStatus> byok_text_status();

struct ByokConfigUpdate {
  std::optional<std::string> api_key;
  std::string base_url;
  std::string model;
  bool clear_api_key = false;
};
// A key with CR, LF or NUL inside is refused with this before the vault or the file is touched.
inline constexpr std::string_view byok_key_invalid_message = "Enter a valid API key";
Result<ByokTextStatus> set_byok_text_config(const ByokConfigUpdate& update);

// The stored key for agents and the assistant, or
// "Save a text BYOK key in Settings before starting this agent".
Result<std::string> require_byok_text_key();

}  // namespace qd
