/*
 * Keeps the Velm session token in the vault and sends it with authenticated GETs. Reading, writing
 * and deleting take the same path: name the entry, call the core vault layer, and on failure turn
 * its message into the account's wording. velm_get does not touch the vault; its caller passes the
 * token in.
 */
#include "ecosystem/account.hpp"

#include "build_config.hpp"
#include "core/vault.hpp"

namespace qd::ecosystem {

std::string velm_sso_base() {
  std::string base = build::account_origin;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/browser-sso";
}

// Built on the first call and shared by all threads from then on; the language makes that first
// construction thread-safe, but the fields need their mutexes.
SignInState& sign_in_state() {
  static SignInState state;
  return state;
}

Result<AccountVaultEntry> open_account_vault_entry() {
  return AccountVaultEntry{std::string(account_vault_service), std::string(velm_session_account)};
}

namespace {

// The core vault layer says "unavailable" only when no Secret Service answered at all.
std::string account_message(const std::string& core_message, std::string_view otherwise) {
  // Matches on the message text itself, so the core layer has to return exactly this constant for
  // the two cases to stay apart.
  if (core_message == vault_unavailable_message) return std::string(vault_unavailable_text);
  return std::string(otherwise);
}

}  // namespace

Result<std::optional<std::string>> read_velm_session() {
  TRY(auto entry, open_account_vault_entry());
  auto read = vault_read_secret_of(entry.service, entry.account);
  if (!read) return fail(account_message(read.error(), vault_locked_text));
  return read;
}

Result<void> write_velm_session(const std::string& token) {
  TRY(auto entry, open_account_vault_entry());
  auto written = vault_write_secret_of(entry.service, entry.account, token);
  if (!written) return fail(account_message(written.error(), vault_save_failed_text));
  return {};
}

Result<void> delete_velm_session() {
  TRY(auto entry, open_account_vault_entry());
  auto removed = vault_write_secret_of(entry.service, entry.account, std::nullopt);
  if (!removed) return fail(account_message(removed.error(), vault_disconnect_failed_text));
  return {};
}

std::optional<ordered_json> parse_ordered_body(std::string_view body) {
  auto value = parse_ordered_json_strict(body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Result<ordered_json> velm_get(const net::HttpsClient& client, std::string_view token, std::string_view path) {
  net::Request request;
  request.method = "GET";
  request.url = velm_sso_base() + "/" + std::string(path);
  request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  request.headers.push_back({"Accept", "application/json"});
  request.timeout = velm_timeout;
  request.max_body = velm_max_body;
  request.max_redirects = 0;
  auto reply = client.fetch(request);
  if (!reply) {
    // An oversized body means the service did answer, so it counts as an invalid response rather
    // than an unreachable service.
    if (reply.error().kind == net::NetFailure::TooLarge) return fail(std::string(velm_invalid_text));
    return fail(std::string(velm_unavailable_text));
  }
  // Tested before the range check below, which would otherwise report an expired session as an
  // unavailable service.
  if (reply->status == 401) return fail(std::string(velm_expired_text));
  // A redirect is not followed, so it is no answer either.
  if (reply->status < 200 || reply->status >= 300) return fail(std::string(velm_unavailable_text));
  auto value = parse_ordered_body(reply->body);
  if (!value) return fail(std::string(velm_invalid_text));
  return std::move(*value);
}

}  // namespace qd::ecosystem
