/*
 * Gives each media test surroundings of its own. SetUp makes the client trust one test root,
 * starts the OpenRouter fake, routes the build's host name to it and registers the commands with
 * those options; TearDown removes the keys of the connections still listed. In between, tests use
 * call, ok and refused, which send a command through the dispatcher as a window of the app and
 * wait for its reply. The free functions measure what a command leaves behind, in keyring entries
 * or in resident memory.
 */
#include "fixture.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "build_config.hpp"
#include "core/https_url.hpp"
#include "core/vault.hpp"
#include "media_byok/commands.hpp"
#include "media_byok/store.hpp"
#include "support/files.hpp"
#include "support/dispatch.hpp"
#include "support/test_ca.hpp"

namespace qd::media::testing {

namespace fs = std::filesystem;
using nlohmann::json;

const test::TestCa& trusted_ca() {
  static test::TestCa ca = test::TestCa::create().value();
  return ca;
}

namespace {

const SecretSchema* vault_schema() {
  // The key store's schema, by name and attributes, so that a search sees its entries.
  static const SecretSchema schema = {
      "io.quelmaris.drelvaunt.Secret",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &schema;
}

}  // namespace

bool have_vault() {
  const char* v = std::getenv("QD_IN_SESSION");
  return v && std::string(v) == "1";
}

std::string openrouter_host() { return *parse_url(build::openrouter_api_base).value().host; }
std::string openrouter_path() { return parse_url(build::openrouter_api_base).value().path; }

std::size_t media_vault_entries() {
  GError* error = nullptr;
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  // The table borrows these literals and has no destroy functions, so dropping it frees the table
  // alone.
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>("io.quelmaris.drelvaunt.byok"));
  // SECRET_SEARCH_ALL is needed for a count: without it the search returns one match at most.
  GList* found = secret_password_searchv_sync(vault_schema(), attrs, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attrs);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  std::size_t n = 0;
  for (GList* l = found; l; l = l->next) {
    auto* item = static_cast<SecretRetrievable*>(l->data);
    GHashTable* a = secret_retrievable_get_attributes(item);
    const char* account = static_cast<const char*>(g_hash_table_lookup(a, "account"));
    // An account counts when it passes check_uuid_id; other names stored under the same service
    // are left out.
    if (account && check_uuid_id(account)) ++n;
    g_hash_table_unref(a);
  }
  g_list_free_full(found, g_object_unref);
  return n;
}

namespace {

// A line such as "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152: stoull skips the blanks and stops
// before the unit. The test for the colon keeps a field from matching a longer name that begins
// with it.
std::uint64_t status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1)) * 1024;
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}

}  // namespace

std::uint64_t peak_resident_growth(const std::function<void()>& body) {
  // "5" resets the peak to the present resident size (without it the peak is the fresh
  // process's start-up's, which only makes the figure larger).
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = status_bytes("VmRSS");
  body();
  const std::uint64_t peak = status_bytes("VmHWM");
  // The figures are unsigned, so a peak at or below the start must give 0 instead of wrapping
  // round.
  return peak > before ? peak - before : 0;
}

void MediaTest::SetUp() {
  ASSERT_TRUE(env_.trust_only(trusted_ca()));
  auto fake = test::FakeHttps::start(trusted_ca().issue({openrouter_host()}).value());
  ASSERT_TRUE(fake) << fake.error();
  fake_ = std::move(*fake);
  MediaServices services;
  // The first route for a name is the one taken.
  services.net.connect_to = leading_connect_to_;
  services.net.connect_to.push_back(openrouter_host() + ":443:127.0.0.1:" + std::to_string(fake_->port()));
  for (const auto& entry : extra_connect_to_) services.net.connect_to.push_back(entry);
  net_ = services.net;
  register_media_commands(dispatcher_, services);
}

void MediaTest::TearDown() {
  // Keys this test stored go with it; the keyring session outlives the test.
  if (!have_vault()) return;
  // Held over both the read and the deletions, so that the list and the keys are handled as one
  // step.
  std::lock_guard lock(media_store_lock());
  if (auto profiles = load_profiles())
    for (const auto& p : *profiles) (void)vault_write_secret(p.id, std::nullopt);
}

CallContext MediaTest::caller(const std::string& label) {
  CallContext ctx;
  ctx.app = &host_;
  ctx.state = &state_;
  ctx.window_label = label;
  ctx.page_url = app_page;
  return ctx;
}

Reply MediaTest::call(std::string_view name, const json& args, const std::string& label) {
  return test::call_and_wait(dispatcher_, name, args, caller(label));
}

// A failed call is recorded without stopping the test and yields a null value, on which a later
// value() or at() throws.
json MediaTest::ok(std::string_view name, const json& args) {
  Reply r = call(name, args);
  EXPECT_TRUE(r.ok) << name << ": " << r.message;
  return r.ok ? json::parse(r.json_text) : json();
}

std::string MediaTest::refused(std::string_view name, const json& args, const std::string& label) {
  Reply r = call(name, args, label);
  EXPECT_FALSE(r.ok) << name << " answered " << r.json_text;
  return r.message;
}

fs::path MediaTest::store_dir() const { return env_.home() / ".config" / "io.quelmaris.drelvaunt" / "media-byok"; }

void MediaTest::plant_profiles(const std::vector<Profile>& profiles) {
  ordered_json list = ordered_json::array();
  for (const auto& p : profiles) list.push_back(write_profile(p));
  test::put_file(profiles_file(), list.dump(2));
}

}  // namespace qd::media::testing
