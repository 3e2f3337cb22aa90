/*
 * Adds, lists and removes media connections across two stores: the profile list, and the vault,
 * which holds each connection's key under the profile's id. Listing, adding and removing hold
 * media_store_lock throughout, so one call's load, change and save cannot interleave with another
 * that takes the same lock. Both changes touch the vault before the list, which decides what
 * remains when a step fails.
 */
#include "media_byok/connections.hpp"

#include "core/https_url.hpp"
#include "core/text_cut.hpp"
#include "core/utf8_text.hpp"
#include "core/uuid.hpp"
#include "core/vault.hpp"
#include "media_byok/adapter.hpp"
#include "media_byok/store.hpp"

namespace qd::media {

namespace {

bool label_fits(std::string_view label) {
  return label.size() <= max_label_bytes && !trim_white_space(label).empty();
}

// A key with CR, LF or NUL could never travel in the Authorization line (the client refuses
// such a header), so a connection holding one could never make a call.
bool key_fits(std::string_view key) {
  // The explicit length of 3 is needed: built from the literal alone, the view would end before
  // the NUL and not search for it.
  return key.size() <= max_key_bytes && !trim_white_space(key).empty() &&
         key.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

Result<std::string> adapter_base_url(std::string_view provider, std::string_view typed) {
  const ProviderAdapter* adapter = find_provider_adapter(provider);
  if (!adapter) return fail(std::string(unsupported_adapter_message));
  // Where the adapter has a fixed base, the typed address is ignored.
  if (adapter->fixed_base) return std::string(adapter->fixed_base);
  std::string_view base = trim_white_space(typed);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

Result<std::vector<Profile>> list_connections() {
  std::lock_guard lock(media_store_lock());
  TRY_VOID(ensure_media_store_dirs());
  return load_profiles();
}

Result<Profile> connect_provider(const ConnectRequest& request) {
  std::lock_guard lock(media_store_lock());
  TRY(std::string base_url, adapter_base_url(request.provider, request.base_url));
  TRY_VOID(validate_https_base_url(base_url));
  if (!label_fits(request.label) || !key_fits(request.api_key)) return fail(std::string(connection_fields_message));
  TRY_VOID(ensure_media_store_dirs());
  TRY(std::vector<Profile> profiles, load_profiles());
  // Checked before the vault is written, so a refused connection leaves no key behind.
  if (profiles.size() >= max_connections) return fail(std::string(too_many_connections_message));

  Profile added{new_uuid_v4(), std::string(trim_white_space(request.label)), request.provider, std::move(base_url)};
  TRY_VOID(vault_write_secret(added.id, std::string(trim_white_space(request.api_key))));
  profiles.push_back(added);
  if (auto saved = save_profiles(profiles); !saved) {
    // A key whose connection was never listed could not be removed from the app again.
    (void)vault_write_secret(added.id, std::nullopt);
    // The caller gets the error of the save; the outcome of the clean-up above is not reported.
    return std::unexpected(std::move(saved).error());
  }
  return added;
}

Result<void> disconnect_provider(std::string_view id) {
  std::lock_guard lock(media_store_lock());
  TRY_VOID(check_uuid_id(id));
  TRY_VOID(ensure_media_store_dirs());
  TRY(std::vector<Profile> profiles, load_profiles());
  // The key goes first. If that fails, the connection is still listed and can be removed again;
  // the other order could leave a key with no connection to reach it by.
  TRY_VOID(vault_write_secret(id, std::nullopt));
  // An id that matches no profile removes nothing here, and the list is saved as it was.
  std::erase_if(profiles, [&](const Profile& p) { return p.id == id; });
  return save_profiles(profiles);
}

}  // namespace qd::media
