#include "core/text_provider_key.hpp"

#include <utility>
#include <vector>

#include "core/https_url.hpp"
#include "core/text_cut.hpp"
#include "core/utf8_text.hpp"
#include "core/vault.hpp"
#include "core/yaml_config.hpp"

namespace qd {

namespace {

YAML::Node with_byok(const YAML::Node& root, const std::vector<std::pair<std::string, YAML::Node>>& byok_updates) {
  YAML::Node byok = config_entry(root, "byok");
  YAML::Node new_byok = with_entries(byok.IsDefined() && byok.IsMap() ? byok : YAML::Node(YAML::NodeType::Map), byok_updates);
  return with_entries(root, {{"byok", new_byok}});
}

}  // namespace

ordered_json byok_status_to_json(const ByokTextStatus& s) {
  ordered_json out = ordered_json::object();
  out["hasApiKey"] = s.has_api_key;
  out["baseUrl"] = s.base_url;
  out["model"] = s.model;
  out["configPath"] = s.config_path;
  return out;
}

Result<YAML::Node> read_v4_config(const std::filesystem::path& path) {
  TRY(YAML::Node root, load_v4_config(path));

  YAML::Node key = config_entry(config_entry(root, "byok"), "api_key");
  // Any non-empty scalar counts, typed or not: a key left in the file is a key in the clear.
  if (!key.IsDefined() || !key.IsScalar() || key.Scalar().empty()) return root;
  TRY(auto stored, vault_read_secret(byok_text_account));
  if (!stored) TRY_VOID(vault_write_secret(byok_text_account, key.Scalar()));
  YAML::Node blanked = with_byok(root, {{"api_key", quoted_scalar("")}});
  TRY_VOID(write_v4_config(path, blanked));
  return blanked;
}

Result<ByokTextStatus> build_byok_text_status(const std::filesystem::path& path, const YAML::Node& root) {
  TRY(auto stored, vault_read_secret(byok_text_account));
  ByokTextStatus status;
  status.has_api_key = stored.has_value();
  YAML::Node byok = config_entry(root, "byok");
  status.base_url = config_text(byok, "base_url");
  status.model = config_text(byok, "model");
  status.config_path = utf8_lossy(path.string());
  return status;
}

Result<ByokTextStatus> byok_text_status() {
  TRY(auto path, v4_config_path());
  TRY(auto root, read_v4_config(path));
  return build_byok_text_status(path, root);
}

Result<ByokTextStatus> set_byok_text_config(const ByokConfigUpdate& update) {
  TRY(auto path, v4_config_path());
  TRY(auto root, read_v4_config(path));

  const std::string new_url(trim_white_space(update.base_url));
  if (!new_url.empty()) TRY_VOID(validate_https_base_url(new_url));
  const std::string current_url = config_text(config_entry(root, "byok"), "base_url");
  std::optional<std::string> new_key;
  if (update.api_key) new_key = std::string(trim_white_space(*update.api_key));

  if (update.clear_api_key) {
    TRY_VOID(vault_write_secret(byok_text_account, std::nullopt));
  } else if (new_key && !new_key->empty()) {
    // A key with CR, LF or NUL could never travel in the Authorization line (the client refuses
    // such a header): stored, it would read as set and fail every send. The media connections
    // refuse the same characters.
    if (new_key->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return fail(std::string(byok_key_invalid_message));
    TRY_VOID(vault_write_secret(byok_text_account, *new_key));
  } else if (current_url != new_url) {
    // A stored key is never sent to a provider it was not entered for.
    TRY(auto stored, vault_read_secret(byok_text_account));
    if (stored) return fail("Enter the key again when changing its provider URL");
  }

  const std::string model(trim_white_space(update.model));
  YAML::Node updated =
      with_byok(root, {{"api_key", quoted_scalar("")}, {"base_url", quoted_scalar(new_url)}, {"model", quoted_scalar(model)}});
  TRY_VOID(write_v4_config(path, updated));
  return build_byok_text_status(path, updated);
}

Result<std::string> require_byok_text_key() {
  TRY(auto path, v4_config_path());
  TRY(auto root, read_v4_config(path));
  (void)root;
  TRY(auto stored, vault_read_secret(byok_text_account));
  if (!stored) return fail("Save a text BYOK key in Settings before starting this agent");
  return std::move(*stored);
}

}  // namespace qd
