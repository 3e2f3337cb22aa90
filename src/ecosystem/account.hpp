#pragma once
// The Velm account: the one vault entry that holds its session token, the sign-in bookkeeping a
// disconnect has to reach, and the single authenticated GET every Velm call goes through.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "core/result.hpp"
#include "net/https_client.hpp"

namespace qd::ecosystem {

inline constexpr std::string_view account_vault_service = "io.quelmaris.drelvaunt.account";
inline constexpr std::string_view velm_session_account = "velm-session";

inline constexpr std::string_view vault_unavailable_text = "Account vault unavailable";
inline constexpr std::string_view vault_locked_text = "Unlock the account credential vault and retry.";
inline constexpr std::string_view vault_save_failed_text = "Could not save the session in the account vault";
inline constexpr std::string_view vault_disconnect_failed_text = "Could not disconnect the account vault";
inline constexpr std::string_view velm_expired_text = "Your Velm session expired. Sign in again.";
inline constexpr std::string_view velm_unavailable_text = "Velm account service is unavailable. Try again.";
inline constexpr std::string_view velm_invalid_text = "Velm returned an invalid account response.";
inline constexpr std::string_view velm_incomplete_text = "Velm returned an incomplete identity.";

inline constexpr std::chrono::milliseconds velm_timeout{20000};
// A Velm reply is a small document; anything larger is not one of its answers.
inline constexpr std::uint64_t velm_max_body = 1024 * 1024;

// The Velm single-sign-on base: the account origin of this build and "/api/browser-sso".
std::string velm_sso_base();

// The one sign-in that waits for its callback.
struct PendingSignIn {
  std::string state;
  std::string code_verifier;
  std::chrono::steady_clock::time_point created;
  std::uint64_t attempt = 0;
};

// Process-wide sign-in bookkeeping. The two locks are never held together: the pending slot is
// let go before the attempt counter is taken.
struct SignInState {
  std::mutex attempt_mutex;
  std::uint64_t attempt = 0;  // raised, never lowered
  std::mutex pending_mutex;
  std::optional<PendingSignIn> pending;
};
SignInState& sign_in_state();

// The account entry of the vault. Opening names the entry; the vault itself is asked only by the
// operations, each of which tells an unreachable vault ("Account vault unavailable") from a
// locked or failing one.
struct AccountVaultEntry {
  std::string service;
  std::string account;
};
Result<AccountVaultEntry> open_account_vault_entry();

// The stored token, none when there is no entry, "Unlock the account credential vault and
// retry." for a locked or failing vault (a locked collection is never read as "no entry"), or
// "Account vault unavailable". Blocks up to the vault's bound: never on the GTK thread.
Result<std::optional<std::string>> read_velm_session();
// Stores the token: "Account vault unavailable" or "Could not save the session in the account
// vault".
Result<void> write_velm_session(const std::string& token);
// Removes the entry; a missing one counts as removed. "Account vault unavailable" or "Could not
// disconnect the account vault".
Result<void> delete_velm_session();

// GET velm_sso_base + "/" + path with the token as Bearer, 20 s for the whole exchange. No
// redirect is followed, so the token never leaves the Velm host; a reply body over 1 MiB is not
// a Velm document. Member order of the reply is kept.
Result<ordered_json> velm_get(const net::HttpsClient& client, std::string_view token, std::string_view path);

// Parses a service's reply body as JSON keeping its member order; none when the strict reader
// refuses it: not JSON (empty text included), a key given twice, or nested past its depth limit.
std::optional<ordered_json> parse_ordered_body(std::string_view body);

}  // namespace qd::ecosystem
