#pragma once
// Media provider connections: an adapter, its API base and the user's key, which lives only in
// the credential vault under the connection id.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "media_byok/records.hpp"

namespace qd::media {

inline constexpr std::string_view unsupported_adapter_message = "Unsupported provider adapter";
inline constexpr std::string_view connection_fields_message = "Enter a connection name and valid API key";
inline constexpr std::string_view too_many_connections_message = "Remove an unused connection before adding another";

inline constexpr std::size_t max_label_bytes = 100;
inline constexpr std::size_t max_key_bytes = 8192;
inline constexpr std::size_t max_connections = 50;

// The base every call of a connection of this adapter uses: the build's fixed base of an adapter
// that has one (`typed` ignored), else the typed one, trimmed and without trailing "/". Not yet
// checked as an HTTPS base.
Result<std::string> adapter_base_url(std::string_view provider, std::string_view typed);

struct ConnectRequest {
  std::string label;
  std::string provider;
  std::string base_url;
  std::string api_key;
};

// Each of these takes the media store lock for its whole work and touches the vault: never on
// the GTK thread.
Result<std::vector<Profile>> list_connections();
Result<Profile> connect_provider(const ConnectRequest& request);
Result<void> disconnect_provider(std::string_view id);

}  // namespace qd::media
