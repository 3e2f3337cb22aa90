#pragma once
// The user's own text-provider key and the small access layer over the OS credential vault that
// the assistant and the media connections share. The key lives only in the vault; the provider's
// base URL and model live in the `byok` section of the agent runtime's YAML configuration, a file
// the external runtime reads as well.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "core/json_record.hpp"
#include "core/result.hpp"

namespace qd {

inline constexpr std::string_view byok_vault_service = "io.quelmaris.drelvaunt.byok";
inline constexpr std::string_view byok_text_account = "v4-text";

// The secret of (byok_vault_service, account); none when the vault holds no such entry.
// "Credential vault is unavailable" without a session bus, or when the Secret Service has not
// answered within 3 s (each call waits at most that long, and the next call asks afresh);
// "Could not read the OS credential vault; unlock it and try again" on any other fault, a locked
// entry included (never prompts). Blocks for up to the bound: never call it on the GTK thread.
Result<std::optional<std::string>> vault_read_secret(std::string_view account);
// Sets the secret, or deletes the entry when value is none (a missing entry counts as deleted).
// "Credential vault is unavailable" (as above) or "Could not update the OS credential vault".
// A keyring that was never set up asks the user for a new keyring's password on the first store:
// once the service has put that question up, the answer is awaited for up to 2 minutes (a user
// who cancels gets the update message at once).
Result<void> vault_write_secret(std::string_view account, const std::optional<std::string>& value);

// The same two over an entry of another vault service (the account session has one of its own).
inline constexpr std::string_view vault_unavailable_message = "Credential vault is unavailable";
Result<std::optional<std::string>> vault_read_secret_of(std::string_view vault_service, std::string_view account);
Result<void> vault_write_secret_of(std::string_view vault_service, std::string_view account,
                                   const std::optional<std::string>& value);

struct ByokTextStatus {
  bool has_api_key = false;
  std::string base_url;
  std::string model;
  std::string config_path;
};

ordered_json byok_status_to_json(const ByokTextStatus& status);

// ~/.config/quelmaris/config.yaml, or "Could not resolve home directory".
Result<std::filesystem::path> v4_config_path();
// The file's root mapping (an empty one for a missing or blank file). A plaintext `byok.api_key`
// is moved into the vault and blanked in the file first.
Result<YAML::Node> read_v4_config(const std::filesystem::path& path);
// Replaces the file with the mapping through the private atomic writer. Scalars that were quoted
// stay quoted, so a "0123" or "yes" written by the user stays a string for the external runtime.
Result<void> write_v4_config(const std::filesystem::path& path, const YAML::Node& root);
// The mapping's YAML text as write_v4_config stores it.
Result<std::string> encode_v4_config(const YAML::Node& root);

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
