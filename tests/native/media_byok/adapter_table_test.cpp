/*
 * Walks provider_adapters() and holds each row against everything that has to agree with it. The
 * first tests look at a row's own fields and at its id and name among the others. The next compare
 * it with the message texts that name providers and send it through the shared call, header and
 * URL functions. The last reads the panels' TypeScript source and compares ids and kinds in both
 * directions. No network is used, and most checks are EXPECTs that name the row, so one run
 * reports every row that is out of step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "core/https_url.hpp"
#include "media_byok/adapter.hpp"
#include "media_byok/adapters.hpp"
#include "media_byok/catalogue.hpp"
#include "media_byok/connections.hpp"
#include "media_byok/provider_http.hpp"
#include "support/files.hpp"

// Every row of the adapter table, enumerated: a provider added without one of its parts, or left
// out of a text that lists providers, is named here.
namespace qd::media {
namespace {

constexpr const char* table_request_id = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
constexpr const char* table_profile_id = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a";
const std::vector<std::string> all_kinds = {"image", "video", "audio"};

// The connection media_connect would make for the adapter (a typed base for one without its own).
Profile table_profile(const ProviderAdapter& adapter) {
  // The same typed base goes to every adapter, and one with a fixed base must ignore it. If no
  // base comes back, the failure is recorded and an empty one is used, so the remaining rows are
  // still checked.
  auto base = adapter_base_url(adapter.id, "https://media.example/v1/");
  EXPECT_TRUE(base) << adapter.id << ": " << base.error();
  return Profile{table_profile_id, "Mine", std::string(adapter.id), base.value_or("")};
}

// A model id every model rule accepts.
Request table_request(const std::string& kind) {
  return Request{table_request_id, table_profile_id, kind, "owner/model", "a fox", json::object()};
}

// The part of `text` between `from` and `to` (to the end without `to`).
std::string clause(const std::string& text, const std::string& from, const std::string& to) {
  // The result includes `from` but not `to`: in "Choose A for video; B", cutting from "Choose " to
  // " for video;" gives "Choose A". It is empty when `from` is missing, and runs to the end when
  // `to` is not found.
  const std::size_t start = text.find(from);
  if (start == std::string::npos) return {};
  const std::size_t end = to.empty() ? std::string::npos : text.find(to, start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A plain, case-sensitive substring search, so a name contained in a longer provider name counts
// as found too.
bool names(const std::string& text, std::string_view name) { return text.find(name) != std::string::npos; }

TEST(ProviderAdapterTable, EveryRowHasEachPart) {
  ASSERT_FALSE(provider_adapters().empty());
  for (const ProviderAdapter* a : provider_adapters()) {
    ASSERT_NE(a, nullptr);
    // Gives the messages below something to print when the id is the very part that is missing.
    const std::string who = a->id.empty() ? std::string("(a row without an id)") : std::string(a->id);
    EXPECT_FALSE(a->id.empty()) << who << ": no id";
    EXPECT_FALSE(a->name.empty()) << who << ": no name for the texts that list providers";
    EXPECT_FALSE(a->auth_scheme.empty()) << who << ": no Authorization scheme";
    EXPECT_FALSE(a->kinds.empty()) << who << ": makes no kind";
    for (std::string_view kind : a->kinds)
      EXPECT_NE(std::find(all_kinds.begin(), all_kinds.end(), kind), all_kinds.end())
          << who << ": makes an unknown kind " << kind;
    // The refusal text is required only of adapters that lack one of the three kinds. A row that
    // makes them all may leave it null.
    const bool refuses_some = std::any_of(all_kinds.begin(), all_kinds.end(), [&](const std::string& k) {
      return !a->makes(k);
    });
    if (refuses_some) {
      EXPECT_NE(a->kind_refusal, nullptr) << who << ": refuses a kind without saying why";
    }
    EXPECT_NE(a->build_call, nullptr) << who << ": no submission call";
    EXPECT_NE(a->read_submission, nullptr) << who << ": no reading of the submission reply";
    EXPECT_NE(a->completed_result, nullptr) << who << ": no result of a completed poll";
    EXPECT_NE(a->output_items, nullptr) << who << ": no output items";
    // Null for adapters that take the base the user types. A fixed one must not end in "/",
    // because call URLs are expected to be the base followed by "/" and a path.
    if (a->fixed_base) {
      EXPECT_TRUE(validate_https_base_url(a->fixed_base)) << who << ": its build setting is no HTTPS base";
      EXPECT_FALSE(std::string_view(a->fixed_base).ends_with('/')) << who << ": its base ends in \"/\"";
    }
    for (const CatalogueList& list : a->catalogue) {
      EXPECT_TRUE(a->makes(list.kind)) << who << ": lists models of a kind it does not make, " << list.kind;
      EXPECT_TRUE(list.path.starts_with('/')) << who << ": model list path " << list.path;
    }
    // Compares pointers, so a row hidden behind an earlier one with the same id fails here as
    // well.
    EXPECT_EQ(find_provider_adapter(a->id), a) << who << ": not found by its id";
  }
}

TEST(ProviderAdapterTable, IdsAndNamesAreUnique) {
  std::set<std::string_view> ids;
  std::set<std::string_view> shown;
  for (const ProviderAdapter* a : provider_adapters()) {
    // insert() reports false in `second` when the value was already in the set.
    EXPECT_TRUE(ids.insert(a->id).second) << "two rows have the id " << a->id;
    EXPECT_TRUE(shown.insert(a->name).second) << "two rows have the name " << a->name;
  }
  // Ids are compared exactly, as connections store them.
  EXPECT_EQ(find_provider_adapter("OpenRouter"), nullptr);
  EXPECT_EQ(find_provider_adapter(""), nullptr);
}

TEST(ProviderAdapterTable, TheTextsListEveryProviderThatFits) {
  // One sentence names the video providers before " for video;" and the audio providers after it,
  // so it is cut in two there. If its wording changes, the markers have to change with it, and the
  // ASSERTs below stop the test when a cut finds nothing.
  const std::string video_clause = clause(images_only_message, "Choose ", " for video;");
  const std::string audio_clause = clause(images_only_message, " for video;", "");
  ASSERT_FALSE(video_clause.empty()) << images_only_message;
  ASSERT_FALSE(audio_clause.empty()) << images_only_message;
  for (const ProviderAdapter* a : provider_adapters()) {
    const std::string who(a->id);
    // Compares two booleans, so it catches a provider left out of the text as well as one named
    // there without making video.
    EXPECT_EQ(names(video_clause, a->name), a->makes("video"))
        << who << (a->makes("video") ? " is missing from" : " is wrongly in") << " the video choices of \""
        << images_only_message << "\"";
    EXPECT_EQ(names(audio_clause, a->name), a->makes("audio"))
        << who << (a->makes("audio") ? " is missing from" : " is wrongly in") << " the audio choices of \""
        << images_only_message << "\"";
    EXPECT_EQ(names(no_audio_message, a->name), a->makes("audio"))
        << who << (a->makes("audio") ? " is missing from" : " is wrongly in") << " \"" << no_audio_message << "\"";
    const bool variants = a->model_path == ModelPath::OwnerModelVariants;
    // Only the part in brackets lists the providers whose model ids may carry a variant, so a name
    // elsewhere in the message doesn't count.
    EXPECT_EQ(names(clause(model_id_message, "(", ")"), a->name), variants)
        << who << (variants ? " is missing from" : " is wrongly in") << " \"" << model_id_message << "\"";
    // This message has to name exactly the providers with a model list, so giving a row its first
    // catalogue entry means changing the text too.
    EXPECT_EQ(names(no_discovery_message, a->name), !a->catalogue.empty())
        << who << (a->catalogue.empty() ? " is wrongly in" : " is missing from") << " \"" << no_discovery_message
        << "\"";
  }
}

// Through the shared entry points, each row makes a call below its own base for every kind it
// makes, refuses the others with its own text, and signs with its own scheme.
TEST(ProviderAdapterTable, EveryRowWorksThroughTheSharedCalls) {
  for (const ProviderAdapter* a : provider_adapters()) {
    const std::string who(a->id);
    const Profile profile = table_profile(*a);
    if (a->fixed_base) {
      EXPECT_EQ(profile.base_url, a->fixed_base) << who << ": a typed base was not ignored";
    }
    EXPECT_EQ(provider_auth_header(a->id, "k1"), std::string(a->auth_scheme) + " k1") << who;
    for (const std::string& kind : all_kinds) {
      auto call = build_provider_call(profile, table_request(kind));
      // A kind the adapter doesn't make must fail with the adapter's own text. There is no call to
      // look at then, so the loop goes on to the next kind.
      if (!a->makes(kind)) {
        ASSERT_FALSE(call) << who << " built a call for " << kind;
        if (a->kind_refusal) {
          EXPECT_EQ(call.error(), *a->kind_refusal) << who << ", " << kind;
        }
        continue;
      }
      ASSERT_TRUE(call) << who << ", " << kind << ": " << call.error();
      EXPECT_TRUE(call->url.starts_with(profile.base_url + "/")) << who << ", " << kind << ": " << call->url;
      EXPECT_TRUE(check_job_url(profile, call->url)) << who << ", " << kind << ": " << call->url;
    }
  }
}

// The panels' own list of providers (ui/src/media/providers.ts): each entry's id and kinds.
std::map<std::string, std::set<std::string>> panel_providers() {
  // Reads the panel source from the tree at run time. If the file can't be opened the text is
  // empty and so is the map, which the caller reports as a failure.
  std::ifstream in(test::tests_dir().parent_path() / "ui" / "src" / "media" / "providers.ts");
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  std::map<std::string, std::set<std::string>> out;
  // Matches an entry's value and then the first kinds list before any closing brace, so it can't
  // pair one entry's id with the next one's kinds. From value: "x", kinds: ["image", "video"] it
  // gets x with both kinds. An entry that puts kinds before value is not found.
  const std::regex entry(R"re(value:\s*"([^"]+)"[^}]*?kinds:\s*\[([^\]]*)\])re");
  const std::regex quoted(R"re("([^"]+)")re");
  for (auto m = std::sregex_iterator(source.begin(), source.end(), entry); m != std::sregex_iterator(); ++m) {
    // A named copy, because the inner iterator points into the string it searches and a temporary
    // would be gone by then.
    const std::string kinds = (*m)[2];
    // Creates the entry even when the list is empty, so a provider without kinds still shows up in
    // the comparison.
    std::set<std::string>& set = out[(*m)[1]];
    for (auto k = std::sregex_iterator(kinds.begin(), kinds.end(), quoted); k != std::sregex_iterator(); ++k)
      set.insert((*k)[1]);
  }
  return out;
}

// The panels offer exactly the providers of the table, each with the kinds it makes: a provider
// added on one side only is named.
TEST(AdapterTable, ThePanelsListTheSameProvidersAndKinds) {
  const auto panels = panel_providers();
  ASSERT_FALSE(panels.empty()) << "no provider read from ui/src/media/providers.ts";
  std::set<std::string> table_ids;
  for (const ProviderAdapter* a : provider_adapters()) {
    const std::string id(a->id);
    table_ids.insert(id);
    auto found = panels.find(id);
    // Without a panel entry there are no kinds to compare, so the row is reported and skipped and
    // the others are still checked.
    if (found == panels.end()) {
      ADD_FAILURE() << id << " is in the adapter table but not in ui/src/media/providers.ts";
      continue;
    }
    std::set<std::string> makes;
    for (const std::string& kind : all_kinds)
      if (a->makes(kind)) makes.insert(kind);
    EXPECT_EQ(found->second, makes) << id << ": the panels offer other kinds than the adapter makes";
  }
  // The other direction: the loop above can't see a provider that only the panels have.
  for (const auto& [id, kinds] : panels)
    EXPECT_TRUE(table_ids.contains(id)) << id << " is in ui/src/media/providers.ts but not in the adapter table";
}

}  // namespace
}  // namespace qd::media
