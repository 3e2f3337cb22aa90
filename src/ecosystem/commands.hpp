#pragma once
// The account and ecosystem commands: the Velm account, run receipts, activity, wallet,
// readiness, the maker's service windows and quitting.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "core/result.hpp"
#include "net/https_client.hpp"

namespace qd {
class AppHost;
class Dispatcher;
}  // namespace qd

namespace qd::ecosystem {

inline constexpr std::string_view account_task_failed_text = "Account check failed";
inline constexpr std::string_view disconnect_task_failed_text = "Account disconnect failed";
inline constexpr std::string_view activity_task_failed_text = "Activity task failed";
inline constexpr std::string_view wallet_task_failed_text = "Wallet task failed";
inline constexpr std::string_view readiness_task_failed_text = "Readiness task failed";
inline constexpr std::string_view wallet_sign_in_text = "Sign in to view your Quelmaris wallet.";
inline constexpr std::string_view wallet_invalid_text = "Wallet returned an invalid response.";
inline constexpr std::string_view interrupted_notice =
    "The previous application session ended. Inspect project files before starting another run.";
inline constexpr std::string_view sign_in_window_label = "ecosystem-sign-in";
inline constexpr std::string_view social_console_label = "social-console";
inline constexpr std::string_view show_failed_text = "Could not show the service window";
inline constexpr std::string_view focus_failed_text = "Could not focus the service window";
inline constexpr std::string_view open_failed_text = "Could not open the service window";
inline constexpr std::string_view default_v4_root = "/var/www/V4-Tessellane";

// The command-line agent as its detection reports it.
struct CliFound {
  std::string path;
  std::string version;
};

// A reply relayed by the authenticated service proxy.
struct ProxyReply {
  bool ok = false;
  long status = 0;
  std::string body;
};
using ProxyRequest = std::function<Result<ProxyReply>(const std::string& method, const std::string& url,
                                                      const std::optional<std::string>& token,
                                                      const std::optional<std::string>& body)>;

// What the commands read from other modules, handed in by the application's wiring. A member
// left empty gives that part's empty case: no media jobs, the campaign status of a worker that
// has no state file, no conversations, no agent found, no CLI token (and so no proxy call).
struct EcosystemServices {
  // Options of the Velm client (one per call).
  net::NetOptions net{};
  std::function<Result<ordered_json>()> media_jobs{};
  std::function<Result<ordered_json>(AppHost&)> social_status{};
  // The assistant's part of the activity view as JSON text; may throw what the JSON writer throws.
  std::function<std::string()> assistant_section{};
  std::function<std::optional<CliFound>()> detect_cli{};
  // Resolves a program name (a path when it has a slash, else looked up along PATH); empty: the
  // core's PATH lookup.
  std::function<std::optional<std::string>(const std::string&)> find_executable{};
  std::function<Result<std::optional<std::string>>()> cli_token{};
  ProxyRequest proxy{};
  // The folder taken when neither the setting nor the environment names a V4 runtime.
  std::filesystem::path v4_default_root{default_v4_root};
};

// The Tarsk service's origin of this build, to which the wallet's paths are appended.
std::string tarsk_base_url();

// The campaign worker's status as it reads with no state file.
ordered_json empty_social_status(AppHost& host);

// ecosystem_account, ecosystem_disconnect, ecosystem_activity, ecosystem_wallet,
// ecosystem_readiness and ecosystem_open are asynchronous; record_local_run answers like a
// synchronous command but reads and rewrites up to 4 MiB, so it runs off the GTK thread on a lane
// of its own; ecosystem_quit is synchronous.
void register_ecosystem_commands(Dispatcher& dispatcher, EcosystemServices services);

}  // namespace qd::ecosystem
