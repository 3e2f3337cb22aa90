/*
 * Fetches a provider's public model list for one connection and kind, and reduces it to entries
 * for the media tools. discover_models goes from the connection to its adapter, picks the list for
 * the kind, and passes the parsed reply to catalog_entries. Entries without a string id are
 * dropped; the rest have the same set of members, with null where the provider sent none.
 */
#include "media_byok/catalogue.hpp"

#include <string>

#include "media_byok/adapter.hpp"
#include "media_byok/provider_http.hpp"
#include "media_byok/store.hpp"

namespace qd::media {

namespace {

ordered_json member_or_null(const json& entry, const char* name) {
  // The entry must already be known to be an object, as it is in catalog_entries. A member that is
  // present is copied whatever its type.
  auto it = entry.find(name);
  return it == entry.end() ? ordered_json(nullptr) : ordered_json(*it);
}

// The members the tools show, of the entries that are looked at; nothing else is built.
const ReplyShape& catalogue_shape() {
  // A member that catalog_entries reads has to be listed here as well, or it would come out as
  // null or be treated as missing.
  static const ReplyShape shape = ReplyShape::object(
      {{"data", ReplyShape::array(max_catalog_entries,
                                  ReplyShape::object({{"id", ReplyShape::text()},
                                                      {"name", ReplyShape::text()},
                                                      {"supported_parameters", ReplyShape::any()},
                                                      {"supported_durations", ReplyShape::any()},
                                                      {"supported_resolutions", ReplyShape::any()},
                                                      {"supported_aspect_ratios", ReplyShape::any()},
                                                      {"pricing_skus", ReplyShape::any()}}))}});
  return shape;
}

}  // namespace

Result<ordered_json> catalog_entries(const json& reply) {
  const json* data = nullptr;
  if (reply.is_object())
    if (auto it = reply.find("data"); it != reply.end() && it->is_array()) data = &*it;
  // A reply that is not an object, has no "data", or has one that is not an array ends here. An
  // empty array is no error and gives an empty list.
  if (!data) return fail(std::string(no_catalog_message));

  ordered_json out = ordered_json::array();
  // The limit counts elements looked at, not entries kept: of 400 elements, with 10 lacking an id
  // among the first 300, 290 come back.
  const std::size_t examined = std::min(data->size(), max_catalog_entries);
  for (std::size_t i = 0; i < examined; ++i) {
    const json& entry = (*data)[i];
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) continue;
    auto name = entry.find("name");
    ordered_json e = ordered_json::object();
    e["id"] = id->get<std::string>();
    // A missing name, or one that is not a string, falls back to the id, so the entry still has
    // something to show.
    e["name"] = name != entry.end() && name->is_string() ? name->get<std::string>() : id->get<std::string>();
    e["parameters"] = member_or_null(entry, "supported_parameters");
    e["durations"] = member_or_null(entry, "supported_durations");
    e["resolutions"] = member_or_null(entry, "supported_resolutions");
    e["aspectRatios"] = member_or_null(entry, "supported_aspect_ratios");
    e["pricing"] = member_or_null(entry, "pricing_skus");
    out.push_back(std::move(e));
  }
  return out;
}

Result<ordered_json> discover_models(const net::NetOptions& net, std::string_view profile_id, std::string_view kind) {
  TRY_VOID(ensure_media_store_dirs());
  TRY(Profile profile, find_profile(profile_id));
  const ProviderAdapter* adapter = find_provider_adapter(profile.provider);
  const CatalogueList* list = nullptr;
  if (adapter)
    for (const CatalogueList& l : adapter->catalogue)
      if (l.kind == kind) list = &l;
  // An unknown adapter and an adapter without a list for this kind get the same message. Past this
  // check adapter cannot be null either, because list is set only from one of its rows.
  if (!list) return fail(no_discovery_message);

  // The catalogue is public: the user's key stays at home, whatever the connection holds.
  const std::string base = adapter->fixed_base ? adapter->fixed_base : profile.base_url;
  const std::string url = base + std::string(list->path);
  TRY(ProviderReply reply, provider_outcome(fetch_provider_reply(media_http_agent(net), media_request("GET", url))));
  TRY(json parsed, read_provider_json(reply, catalogue_shape()));
  return catalog_entries(parsed);
}

}  // namespace qd::media
