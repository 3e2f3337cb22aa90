#pragma once
// One media provider behind one interface: each provider has a file of its own (adapter_<name>.cpp)
// that fills in a ProviderAdapter, and adapter_table.cpp lists them. Everything that differs by
// provider is read from its row; the shared code never compares a provider's id.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"
#include "core/result.hpp"
#include "media_byok/adapters.hpp"
#include "media_byok/outputs.hpp"
#include "media_byok/records.hpp"
#include "net/https_client.hpp"

namespace qd::media {

// How a model id is checked before anything goes out.
enum class ModelPath {
  Free,               // the provider's own id, passed on as typed
  OwnerModel,         // exactly owner/model
  OwnerModelVariants  // owner/model, or owner/model/variant with as many variants as the provider has
};

// A public model list a connection's tools may browse: the kind it lists and its path below the
// adapter's fixed base.
struct CatalogueList {
  std::string_view kind;
  std::string_view path;
};

struct ProviderAdapter {
  // The adapter id a connection stores as its "provider".
  std::string_view id;
  // How the texts that list providers name it.
  std::string_view name;
  // The build setting of its API base (build_config.hpp), or null when the user types the base.
  const char* fixed_base = nullptr;
  // The scheme before the key in the Authorization header.
  std::string_view auth_scheme;
  // The kinds it makes, of "image", "video" and "audio".
  std::span<const std::string_view> kinds;
  // Why a request of another kind is refused; needed only when `kinds` leaves one out.
  const std::string* kind_refusal = nullptr;
  ModelPath model_path = ModelPath::Free;
  // The submission call of a checked request; `input` is the options with the prompt set.
  Result<ProviderCall> (*build_call)(const Profile& profile, const Request& request, ordered_json input) = nullptr;
  // Records a successful submission's reply in the job (the status is set by the caller).
  Result<void> (*read_submission)(Job& job, const Profile& profile, json reply) = nullptr;
  // The result of a poll that reported completion: the poll reply itself, or what it points at.
  Result<json> (*completed_result)(const Job& job, const Profile& profile, json poll_reply,
                                   const net::NetOptions& net, const std::string& authorization) = nullptr;
  // The output items of the job's stored result, before they are ordered for saving.
  Result<std::vector<OutputItem>> (*output_items)(const Job& job, const Profile& profile, const json& result) = nullptr;
  // The public model lists it offers, if any (fetched without the user's key).
  std::span<const CatalogueList> catalogue{};

  bool makes(std::string_view kind) const;
};

// Every adapter, in the order the texts list them.
std::span<const ProviderAdapter* const> provider_adapters();
// The adapter of that id, or null.
const ProviderAdapter* find_provider_adapter(std::string_view id);

// The names of the adapters that make `kind`, in table order: "A", "A or B", "A, B or C".
std::string provider_names_making(std::string_view kind);

// Shared by the adapters' files.
// GET with the connection's key, read as provider JSON for the members of `shape`.
Result<json> get_provider_json(const net::NetOptions& net, std::string_view url, const std::string& authorization,
                               const ReplyShape& shape);
// The poll reply is the result: for providers whose finished poll carries the outputs.
Result<json> poll_reply_is_result(const Job& job, const Profile& profile, json poll_reply, const net::NetOptions& net,
                                  const std::string& authorization);
// The outputs of an Images API reply: "data" elements' "b64_json", else their "url".
std::vector<OutputItem> images_api_output_items(const json& result);
// The "https://" URLs under each of these members of the result, at most max_items_per_source in all.
std::vector<OutputItem> output_urls_under(const json& result, std::initializer_list<const char*> members);

}  // namespace qd::media
