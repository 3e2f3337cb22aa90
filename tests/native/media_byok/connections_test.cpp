// Connections through the commands as the page calls them, with keys in the real keyring of this
// binary's own session.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include "build_config.hpp"
#include "core/uuid.hpp"
#include "core/vault.hpp"
#include "fixture.hpp"
#include "media_byok/store.hpp"
#include "support/files.hpp"

namespace qd::media {
namespace {

namespace fs = std::filesystem;
using testing::media_vault_entries;
using testing::MediaTest;

// The empty default base suits the default provider, whose base is fixed by the build. Tests of
// "openai-compatible" have to pass one.
json connect_args(std::string label, std::string key, std::string provider = "openrouter", std::string base = "") {
  return json{{"label", std::move(label)}, {"provider", std::move(provider)}, {"baseUrl", std::move(base)},
              {"apiKey", std::move(key)}};
}

// value() throws when the vault read itself fails, so a nullopt from here means that no key is
// stored under the id and not that the keyring was out of reach.
std::optional<std::string> vault_key(const std::string& id) { return vault_read_secret(id).value(); }

using MediaConnections = MediaTest;

TEST_F(MediaConnections, ConnectStoresTheTrimmedKeyInTheVaultOnlyAndAnswersTheProfileInOrder) {
  REQUIRE_VAULT();
  // Vault checks compare against a count taken beforehand, so entries that are already in the
  // keyring do not disturb them.
  const std::size_t before = media_vault_entries();
  // Label and key both carry blanks to be trimmed. The base is no URL at all, which does not
  // matter for fal because the typed value is ignored.
  Reply r = call("media_connect", connect_args("  Studio  ", "  sk-secret-1 \t", "fal", "not a url"));
  ASSERT_TRUE(r.ok) << r.message;
  const json p = json::parse(r.json_text);
  const std::string id = p["id"];
  EXPECT_TRUE(check_uuid_id(id));
  // Comparing text instead of parsed JSON pins the order of the fields and shows that the key is
  // not sent back.
  EXPECT_EQ(r.json_text, R"({"id":")" + id + R"(","label":"Studio","provider":"fal","baseUrl":")" +
                             build::fal_queue_base + R"("})");
  EXPECT_EQ(vault_key(id), "sk-secret-1");
  EXPECT_EQ(media_vault_entries(), before + 1);
  const std::string file = test::read_file(profiles_file());
  EXPECT_EQ(file.find("sk-secret-1"), std::string::npos);
  // The file is the list indented by two spaces, with no line feed at the end.
  EXPECT_EQ(file, "[\n  {\n    \"id\": \"" + id + "\",\n    \"label\": \"Studio\",\n    \"provider\": \"fal\",\n    "
                  "\"baseUrl\": \"" + build::fal_queue_base + "\"\n  }\n]");

  Reply listed = call("media_profiles");
  ASSERT_TRUE(listed.ok) << listed.message;
  EXPECT_EQ(listed.json_text, "[" + r.json_text + "]");

  // Disconnecting has to undo both halves, the vault entry and the line in the list; the count
  // returning to its start shows that nothing is left behind.
  EXPECT_EQ(call("media_disconnect", {{"id", id}}).json_text, "null");
  EXPECT_EQ(vault_key(id), std::nullopt);
  EXPECT_EQ(call("media_profiles").json_text, "[]");
  EXPECT_EQ(media_vault_entries(), before);
}

TEST_F(MediaConnections, FixedAdaptersTakeTheBuildBaseWhateverIsTyped) {
  REQUIRE_VAULT();
  struct Case {
    const char* provider;
    const char* base;
  };
  const Case cases[] = {{"openrouter", build::openrouter_api_base},
                        {"fal", build::fal_queue_base},
                        {"replicate", build::replicate_api_base}};
  for (const auto& c : cases)
    for (const char* typed : {"", "http://user:pw@elsewhere.example/?q#f", "https://elsewhere.example/v9"}) {
      json p = ok("media_connect", connect_args("L", "k", c.provider, typed));
      EXPECT_EQ(p["baseUrl"], c.base) << c.provider << " " << typed;
    }
}

TEST_F(MediaConnections, OpenAiCompatibleBasesAreTrimmedAndMustBePlainHttps) {
  REQUIRE_VAULT();
  struct Case {
    const char* typed;
    const char* stored;  // or the message
    bool accepted;
  };
  // Blanks around the address and any run of slashes at its end are removed before it is stored.
  // Text that does not parse as an absolute URL, including what is left of "///", gets a different
  // message from a URL that parses but breaks a rule.
  const Case cases[] = {
      {"https://images.example/v1///", "https://images.example/v1", true},
      {"  https://images.example/v1/ \n", "https://images.example/v1", true},
      {"https://images.example", "https://images.example", true},
      {"https://images.example/v1?x=1", "Provider URLs must use HTTPS without credentials, query or fragment", false},
      {"https://images.example/v1#top", "Provider URLs must use HTTPS without credentials, query or fragment", false},
      {"https://me@images.example/v1", "Provider URLs must use HTTPS without credentials, query or fragment", false},
      {"https://me:pw@images.example/v1", "Provider URLs must use HTTPS without credentials, query or fragment", false},
      {"http://images.example/v1", "Provider URLs must use HTTPS without credentials, query or fragment", false},
      {"images.example/v1", "Enter a valid HTTPS API base URL", false},
      {"", "Enter a valid HTTPS API base URL", false},
      {"///", "Enter a valid HTTPS API base URL", false},
  };
  const std::size_t before = media_vault_entries();
  for (const auto& c : cases) {
    Reply r = call("media_connect", connect_args("L", "k", "openai-compatible", c.typed));
    // This has to stop the test on a mismatch, since the next step reads the reply as JSON when
    // the row expects success.
    ASSERT_EQ(r.ok, c.accepted) << c.typed << ": " << r.message;
    if (c.accepted) {
      EXPECT_EQ(json::parse(r.json_text)["baseUrl"], c.stored) << c.typed;
    } else {
      EXPECT_EQ(r.message, c.stored) << c.typed;
    }
  }
  // Three rows are accepted, so three keys are added; the refused ones must leave none in the
  // vault.
  EXPECT_EQ(media_vault_entries(), before + 3);
}

TEST_F(MediaConnections, LabelAndKeyLimits) {
  REQUIRE_VAULT();
  struct Case {
    const char* name;
    std::string label;
    std::string key;
    bool accepted;
  };
  // The label is measured in bytes before trimming: 99 letters and two blanks make 101 and are
  // refused, although 99 would remain. Blanks around a key are trimmed, but a line feed, carriage
  // return or NUL refuses it even at the very end. The explicit length 5 keeps the NUL inside the
  // string, where a plain literal would stop at it.
  const Case cases[] = {
      {"label of 100 bytes", std::string(100, 'l'), "k", true},
      {"label of 101 bytes", std::string(101, 'l'), "k", false},
      {"label of 100 bytes with blanks around", " " + std::string(98, 'l') + " ", "k", true},
      {"label of 101 bytes before trimming", " " + std::string(99, 'l') + " ", "k", false},
      {"label of 50 two-byte characters", [] { std::string s; for (int i = 0; i < 50; ++i) s += "\xc3\xa9"; return s; }(), "k", true},
      {"label of blanks", "   \t ", "k", false},
      {"empty label", "", "k", false},
      {"key of 8192 bytes", "L", std::string(8192, 'k'), true},
      {"key of 8193 bytes", "L", std::string(8193, 'k'), false},
      {"key of blanks", "L", "  \t", false},
      {"key with a trailing line feed", "L", "sk-1\n", false},
      {"key with a carriage return", "L", "sk\r1", false},
      {"key holding NUL", "L", std::string("sk\0-1", 5), false},
      {"key with a trailing NUL", "L", std::string("sk-1\0", 5), false},
  };
  for (const auto& c : cases) {
    // The count is taken anew for each row because accepted rows leave their connection in place.
    // Four are accepted in all, far from the limit of fifty.
    const std::size_t before = media_vault_entries();
    Reply r = call("media_connect", connect_args(c.label, c.key));
    EXPECT_EQ(r.ok, c.accepted) << c.name << ": " << r.message;
    if (!c.accepted) {
      EXPECT_EQ(r.message, "Enter a connection name and valid API key") << c.name;
    }
    EXPECT_EQ(media_vault_entries(), before + (c.accepted ? 1 : 0)) << c.name;
  }
}

TEST_F(MediaConnections, ChecksComeInTheirOrder) {
  REQUIRE_VAULT();
  // An unknown adapter first, then the base, then label and key, then the store.
  EXPECT_EQ(refused("media_connect", connect_args("", "", "midjourney", "nope")), "Unsupported provider adapter");
  EXPECT_EQ(refused("media_connect", connect_args("", "", "OpenRouter")), "Unsupported provider adapter");
  EXPECT_EQ(refused("media_connect", connect_args("", "", "openai-compatible", "http://x.example")),
            "Provider URLs must use HTTPS without credentials, query or fragment");
  // A folder where the file should be makes reading the list fail. The empty label is still what
  // gets reported, so the store comes after the fields.
  fs::create_directories(profiles_file());
  EXPECT_EQ(refused("media_connect", connect_args("", "k")), "Enter a connection name and valid API key");
  EXPECT_FALSE(fs::exists(store_dir() / "jobs")) << "the store is not touched before the fields pass";
  EXPECT_EQ(refused("media_connect", connect_args("L", "k")), "Could not read media connections");
  // The base is required even for fal, which ignores its value: arguments are decoded before the
  // command looks at the provider.
  EXPECT_EQ(refused("media_connect", {{"label", "L"}, {"provider", "fal"}, {"apiKey", "k"}}),
            "invalid args `baseUrl` for command `media_connect`: command media_connect missing required key baseUrl");
  EXPECT_EQ(refused("media_connect", [] {
              json a = connect_args("L", "k");
              a["apiKey"] = 5;
              return a;
            }()),
            "invalid args `apiKey` for command `media_connect`: invalid type: integer `5`, expected a string");
}

TEST_F(MediaConnections, AConnectionsFileThatIsAFolderStoresNoKey) {
  REQUIRE_VAULT();
  fs::create_directories(profiles_file());
  // The list has to be read before the key is written. In the other order this failure would leave
  // a key in the vault that no listed connection refers to.
  const std::size_t before = media_vault_entries();
  EXPECT_EQ(refused("media_connect", connect_args("L", "sk-folder")), "Could not read media connections");
  EXPECT_EQ(refused("media_profiles"), "Could not read media connections");
  EXPECT_EQ(media_vault_entries(), before);
  EXPECT_TRUE(fs::is_directory(profiles_file()));
}

TEST_F(MediaConnections, FiftyConnectionsAtMost) {
  REQUIRE_VAULT();
  // Filling up to 48 one after another leaves exactly two places and fixes the order of the first
  // 48 labels.
  for (int i = 0; i < 48; ++i) ASSERT_TRUE(call("media_connect", connect_args("C" + std::to_string(i), "k")).ok) << i;
  // Additions that race each other: the store lock keeps the count.
  auto race = [this](int racers, const std::string& label) {
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < racers; ++i)
      replies.push_back(std::async(std::launch::async, [this, label] { return call("media_connect", connect_args(label, "k")); }));
    std::size_t added = 0;
    // Every reply is collected before the count is returned, so no call is still running when the
    // list is read. A loser must get the message about the limit and no other error.
    for (auto& r : replies) {
      Reply reply = r.get();
      if (reply.ok) {
        ++added;
      } else {
        EXPECT_EQ(reply.message, "Remove an unused connection before adding another");
      }
    }
    return added;
  };
  EXPECT_EQ(race(2, "R"), 2u) << "two racing for the 49th and 50th places both get in";
  EXPECT_EQ(ok("media_profiles").size(), 50u);
  // The last entry is one of the two racers, so removing it leaves C0 to C47, one R and a single
  // free place.
  ASSERT_EQ(call("media_disconnect", {{"id", ok("media_profiles").back()["id"]}}).json_text, "null");
  EXPECT_EQ(ok("media_profiles").size(), 49u);

  const std::size_t at_49 = media_vault_entries();
  EXPECT_EQ(race(3, "C49"), 1u) << "of three racing for the last place, one gets in";
  // One more key for three attempts: the two that lost must not leave theirs in the vault.
  EXPECT_EQ(media_vault_entries(), at_49 + 1);
  EXPECT_EQ(refused("media_connect", connect_args("C50", "k-51")), "Remove an unused connection before adding another");
  EXPECT_EQ(media_vault_entries(), at_49 + 1);
  const json listed = ok("media_profiles");
  ASSERT_EQ(listed.size(), 50u);
  // New connections go to the end: C0 to C47 hold positions 0 to 47, the remaining R holds 48 and
  // the winner of the second race 49.
  EXPECT_EQ(listed[0]["label"], "C0");
  EXPECT_EQ(listed[49]["label"], "C49");

  // Room again once one is removed.
  ASSERT_EQ(call("media_disconnect", {{"id", listed[3]["id"]}}).json_text, "null");
  EXPECT_TRUE(call("media_connect", connect_args("C50", "k-51")).ok);
}

TEST_F(MediaConnections, DisconnectChecksTheIdAndRewritesTheList) {
  REQUIRE_VAULT();
  json kept = ok("media_connect", connect_args("Kept", "k-kept", "replicate"));
  const std::string id = kept["id"];
  // A job made with a connection stays when it goes.
  const fs::path job = store_dir() / "jobs" / "0f8fad5b-d9cb-469f-a165-70867728950e.json";
  // The folder holding the connections also holds the jobs, so this file would show if
  // disconnecting cleared more than its own entry.
  test::put_file(job, "{}");

  // A spelling of the id other than the canonical one touches nothing.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The list is put down as one compact line, unlike the indented form the program writes, so even
  // a rewrite with the same content would change the text.
  test::write_file(profiles_file(), "[" + kept.dump() + "]");
  const auto stamp = fs::last_write_time(profiles_file());
  // Uppercase, braces, a trailing blank and the empty string are refused as they stand, not
  // normalised to the listed id, so neither the key nor the file is reached.
  for (const std::string& other : {upper, "{" + id + "}", id + " ", std::string("")}) {
    EXPECT_EQ(refused("media_disconnect", {{"id", other}}), "Invalid request or connection ID") << other;
    EXPECT_EQ(vault_key(id), "k-kept");
  }
  EXPECT_EQ(test::read_file(profiles_file()), "[" + kept.dump() + "]");
  EXPECT_EQ(fs::last_write_time(profiles_file()), stamp);

  // An id that is not listed: nothing removed, the file written again as the program writes it.
  EXPECT_EQ(call("media_disconnect", {{"id", new_uuid_v4()}}).json_text, "null");
  // The expected text is built with the program's own reader and writer, which give the fields
  // their stored order, and then indented by two.
  EXPECT_EQ(test::read_file(profiles_file()), ordered_json::array({write_profile(read_profile(kept).value())}).dump(2));
  EXPECT_EQ(vault_key(id), "k-kept");

  // A key already gone from the vault is no obstacle.
  ASSERT_TRUE(vault_write_secret(id, std::nullopt));
  EXPECT_EQ(call("media_disconnect", {{"id", id}}).json_text, "null");
  EXPECT_EQ(call("media_profiles").json_text, "[]");
  EXPECT_EQ(test::read_file(job), "{}");
}

}  // namespace
}  // namespace qd::media
