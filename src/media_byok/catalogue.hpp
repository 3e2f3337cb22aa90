#pragma once
// A provider's public model list (for the adapters that offer one), reduced to what the media
// tools show.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "core/result.hpp"
#include "net/https_client.hpp"

namespace qd::media {

inline constexpr std::string_view models_outside_main_message = "Open models in Drelvaunt.";
// Names the adapters that offer a model list, from the adapter table.
extern const std::string no_discovery_message;
inline constexpr std::string_view no_catalog_message = "Provider returned no model catalog";
inline constexpr std::size_t max_catalog_entries = 300;

// The entries of the reply's `data`, in catalogue order: of its first 300 elements, those with a
// string "id".
Result<ordered_json> catalog_entries(const json& reply);

// Fetches the list for the connection and kind, without the user's key. Blocks on the network.
Result<ordered_json> discover_models(const net::NetOptions& net, std::string_view profile_id, std::string_view kind);

}  // namespace qd::media
