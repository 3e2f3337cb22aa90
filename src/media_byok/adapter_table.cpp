/*
 * Keeps one ordered list of provider adapters and answers from it: the row for an id, and the
 * names of the adapters that make a kind of media. The refusal texts are composed from the same
 * rows, so a change to a row's name, kinds or catalogue shows in them without editing a sentence.
 * The list holds pointers to constants defined elsewhere; it neither owns nor changes them.
 */
#include "media_byok/adapter.hpp"

#include <algorithm>

#include "media_byok/catalogue.hpp"

namespace qd::media {

// Each is defined in its provider's file (adapter_<name>.cpp).
extern const ProviderAdapter openrouter_adapter;
extern const ProviderAdapter openai_compatible_adapter;
extern const ProviderAdapter fal_adapter;
extern const ProviderAdapter replicate_adapter;

namespace adapter_table {
namespace {

// The order the settings list them in and the texts name them in.
constinit const ProviderAdapter* const adapters[] = {
    &openrouter_adapter,
    &openai_compatible_adapter,
    &fal_adapter,
    &replicate_adapter,
};

// "A", "A <word> B", "A, B <word> C".
std::string join_words(const std::vector<std::string_view>& words, std::string_view last_word) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The separator goes in before each word after the first. With three words and "or", i = 1
    // adds ", " and i = 2, the last, adds " or ". An empty list gives an empty string.
    if (i > 0) out += i + 1 == words.size() ? " " + std::string(last_word) + " " : ", ";
    out += words[i];
  }
  return out;
}

std::string model_id_text() {
  std::vector<std::string_view> variants;
  for (const ProviderAdapter* a : adapters)
    if (a->model_path == ModelPath::OwnerModelVariants) variants.push_back(a->name);
  std::string text = "Use the provider's model ID: owner/model";
  if (variants.empty()) return text;
  // The verb follows the count: one name gives "A also accepts", two give "A and B also accept".
  return text + " (" + join_words(variants, "and") + (variants.size() == 1 ? " also accepts" : " also accept") +
         " model variants)";
}

std::string discovery_text() {
  std::vector<std::string> lists;
  for (const ProviderAdapter* a : adapters) {
    if (a->catalogue.empty()) continue;
    std::vector<std::string_view> kinds;
    for (const CatalogueList& list : a->catalogue) kinds.push_back(list.kind);
    lists.push_back(std::string(a->name) + " " + join_words(kinds, "and") + " connections");
  }
  // These views point into the strings of `lists`, so they are taken only once the list is
  // complete. Growing it afterwards could move the strings and leave the views dangling.
  const std::vector<std::string_view> names(lists.begin(), lists.end());
  return "Enter the model ID from this provider. Automatic model discovery is currently available for " +
         join_words(names, "and") + ".";
}

}  // namespace
}  // namespace adapter_table

// Built when the program starts, from rows that are themselves constants: the table is complete
// by then, whatever order the files' initialisers run in.
const std::string images_only_message = "This adapter supports the Images API. Choose " +
                                        provider_names_making("video") + " for video; " +
                                        provider_names_making("audio") + " for audio";
const std::string no_audio_message = "Choose " + provider_names_making("audio") + " for audio generation";
const std::string model_id_message = adapter_table::model_id_text();
const std::string no_discovery_message = adapter_table::discovery_text();

bool ProviderAdapter::makes(std::string_view kind) const {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::span<const ProviderAdapter* const> provider_adapters() { return adapter_table::adapters; }

const ProviderAdapter* find_provider_adapter(std::string_view id) {
  // Ids are compared exactly. An unknown id gives nullptr, which callers must handle; a row that
  // is found lives as long as the program, so its pointer may be kept.
  for (const ProviderAdapter* a : adapter_table::adapters)
    if (a->id == id) return a;
  return nullptr;
}

std::string provider_names_making(std::string_view kind) {
  std::vector<std::string_view> names;
  // Names come out in table order, and a kind that no adapter makes gives an empty string.
  for (const ProviderAdapter* a : adapter_table::adapters)
    if (a->makes(kind)) names.push_back(a->name);
  return adapter_table::join_words(names, "or");
}

}  // namespace qd::media
