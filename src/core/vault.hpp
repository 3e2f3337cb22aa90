#pragma once
// The small access layer over the OS credential vault that the text-provider key, the assistant,
// the media connections and the account sessions share. Each entry is a (service, account) pair.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qd {

// The app's own vault service, under which the provider keys and the media connections live.
inline constexpr std::string_view byok_vault_service = "io.quelmaris.drelvaunt.byok";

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

}  // namespace qd
