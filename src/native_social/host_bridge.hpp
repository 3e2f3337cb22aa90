#pragma once
// The social console's door to the native side: `social_host` runs one named action of the local
// publisher for the packaged console window, and nothing else may call it.
#include <string_view>

#include "core/dispatcher.hpp"
#include "core/host.hpp"
#include "core/json_record.hpp"
#include "native_social/social_state.hpp"
#include "net/https_client.hpp"

namespace qd::social {

inline constexpr std::string_view console_only_message = "Only the packaged social console can use the local publisher.";
inline constexpr std::string_view unsupported_operation_message = "Unsupported local publisher operation.";
inline constexpr std::string_view host_task_failed_message = "Local publisher task failed";
inline constexpr std::string_view adapter_version = "0.2.25";

struct SocialServices {
  // Options of every client the device relay makes.
  net::NetOptions net{};
};

// ConsoleInfo: {product, version, supported, adapterVersion, platform}, in that order.
ordered_json console_info();

// Runs one action by its exact name. Blocks on disk, the vault and the network: never call it on
// the GTK thread.
Result<CommandValue> local_publisher_operation(AppHost& host, NativeSocialState& state, std::string_view action,
                                               const json& data, const SocialServices& services);

// open_social_console and social_host (both asynchronous).
void register_social_commands(Dispatcher& dispatcher, SocialServices services = {});

}  // namespace qd::social
