#include "native_social/device_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/atomic_write.hpp"
#include "core/file_read.hpp"
#include "core/paths.hpp"
#include "core/unique_fd.hpp"
#include "core/vault.hpp"
#include "core/write_all.hpp"

namespace qd::social {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 8> kStateKeys = {
    "activePublication", "bindings", "inbox", "lastDiagnostic", "pairing", "publicationHistory", "scheduleEnabled",
    "workerStatus"};

// The pairing without its token, whatever the token's type: no form of it belongs in the file.
void strip_token(json& document) {
  if (!document.is_object()) return;
  auto pairing = document.find("pairing");
  if (pairing != document.end() && pairing->is_object()) pairing->erase("token");
}

std::optional<std::string> text_token(const json& document) {
  if (!document.is_object()) return std::nullopt;
  auto pairing = document.find("pairing");
  if (pairing == document.end() || !pairing->is_object()) return std::nullopt;
  auto token = pairing->find("token");
  if (token == pairing->end() || !token->is_string()) return std::nullopt;
  return token->get<std::string>();
}

// Through the shared reader: the open never waits, so a FIFO planted at the path cannot hold the
// task for good, and never more than the limit is read.
Result<std::string> read_bounded(const fs::path& path) {
  auto content = read_regular_file(path, FollowLinks::Yes, max_device_state_bytes);
  if (content) return std::move(*content);
  switch (content.error().kind) {
    case ReadFailureKind::TooLarge: return fail(std::string(state_too_large_message));
    case ReadFailureKind::NotRegular: {
      std::error_code ec;
      return fail(os_error_text(fs::is_directory(path, ec) ? EISDIR : EINVAL));
    }
    case ReadFailureKind::Missing:
    case ReadFailureKind::Io: break;
  }
  return fail(content.error().message);
}

// The pending name is fixed, so what a save that failed part-way left is cleared by the next.
Result<void> save_file(const fs::path& target, std::string_view bytes) {
  ReplaceOptions options;
  options.temp_name = "device-state.pending";
  auto written = replace_file(target, bytes, options);
  if (!written) return fail(os_error_text(written.error().err));
  return {};
}

}  // namespace

bool is_device_state_key(std::string_view key) {
  for (auto k : kStateKeys)
    if (k == key) return true;
  return false;
}

Result<fs::path> device_state_path() {
  TRY(fs::path data, app_data_dir());
  const fs::path folder = data / "social-automation";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return folder / "device-state.json";
}

Result<json> load_device_state() {
  TRY(fs::path path, device_state_path());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return json::object();
  TRY(std::string content, read_bounded(path));
  auto parsed = parse_json_strict(content);
  if (!parsed) return fail(std::string(state_needs_recovery_message));
  return std::move(*parsed);
}

namespace {

// A document ready to be written: its file, its compact text within the limit, and a token found
// in its pairing that is still to move into the vault.
struct PreparedSave {
  fs::path path;
  std::string text;
  std::optional<std::string> legacy_token;
};

// Every check a save makes before it changes anything, so that a caller with a vault change of
// its own can make it only for a document that will be written.
Result<PreparedSave> prepare_save(json value) {
  TRY(fs::path path, device_state_path());
  std::optional<std::string> legacy = text_token(value);
  strip_token(value);
  std::string text;
  try {
    text = value.dump();
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (text.size() > max_device_state_bytes) return fail(std::string(state_save_too_large_message));
  return PreparedSave{std::move(path), std::move(text), std::move(legacy)};
}

Result<void> commit_save(const PreparedSave& save) {
  if (save.legacy_token) {
    // The file keeps its token until the vault holds one: a failed vault leaves both as they were.
    TRY(std::optional<std::string> stored, vault_read_secret(device_token_account));
    if (!stored) TRY_VOID(vault_write_secret(device_token_account, *save.legacy_token));
  }
  return save_file(save.path, save.text);
}

}  // namespace

Result<void> save_device_state(json value) {
  TRY(PreparedSave save, prepare_save(std::move(value)));
  return commit_save(save);
}

std::optional<std::string> check_worker_recovery() {
  auto loaded = load_device_state();
  if (!loaded) return loaded.error();
  return std::nullopt;
}

Result<json> storage_get(NativeSocialState& state) {
  TRY(auto lock, state.storage_lock.lock());
  TRY(json document, load_device_state());
  strip_token(document);
  return document;
}

Result<void> storage_set(NativeSocialState& state, const json& data) {
  TRY(auto lock, state.storage_lock.lock());
  TRY(json document, load_device_state());
  if (!document.is_object()) return fail(std::string(invalid_device_state_message));
  if (!data.is_object()) return fail(std::string(invalid_state_update_message));
  for (const auto& [key, value] : data.items())
    if (!is_device_state_key(key)) return fail(std::string(unsupported_state_key_message));
  for (const auto& [key, value] : data.items()) document[key] = value;
  const bool pairing_set = data.contains("pairing");
  if (pairing_set) strip_token(document);
  // The size limit is checked before the vault learns the new pairing's token.
  TRY(PreparedSave save, prepare_save(std::move(document)));
  if (pairing_set) TRY_VOID(vault_write_secret(device_token_account, text_token(data)));
  return commit_save(save);
}

Result<void> storage_remove(NativeSocialState& state, const json& data) {
  TRY(auto lock, state.storage_lock.lock());
  TRY(json document, load_device_state());
  if (!document.is_object()) return fail(std::string(invalid_device_state_message));
  if (!data.is_array()) return fail(std::string(invalid_state_selection_message));
  bool unpaired = false;
  for (const auto& element : data) {
    if (!element.is_string()) return fail(std::string(invalid_state_key_message));
    const auto& key = element.get_ref<const std::string&>();
    if (!is_device_state_key(key)) return fail(std::string(unsupported_state_key_message));
    document.erase(key);
    if (key == "pairing") unpaired = true;
  }
  TRY_VOID(save_device_state(std::move(document)));
  if (unpaired) TRY_VOID(vault_write_secret(device_token_account, std::nullopt));
  return {};
}

Result<std::optional<std::string>> read_pairing_token(NativeSocialState& state) {
  TRY(auto lock, state.storage_lock.lock());
  TRY(json document, load_device_state());
  // Unpairing removes the pairing first; a vault entry whose delete failed then signs nothing in.
  if (!document.is_object()) return std::optional<std::string>{};
  auto pairing = document.find("pairing");
  if (pairing == document.end() || pairing->is_null()) return std::optional<std::string>{};
  TRY(std::optional<std::string> stored, vault_read_secret(device_token_account));
  if (stored) return stored;
  return text_token(document);
}

}  // namespace qd::social
