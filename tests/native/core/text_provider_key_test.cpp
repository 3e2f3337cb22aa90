/*
 * Checks that the text provider key lives in the Secret Service vault while the YAML config file
 * keeps the base URL, the model and an empty api_key. ConfigFile gives a test its own home through
 * TempEnv, Vault adds two vault accounts emptied before and after the test, and ByokCommands adds
 * a dispatcher so that calls arrive as from the front end. The file path differs per test but the
 * keyring belongs to the whole session, so fixtures must empty it and may run only when
 * QD_IN_SESSION is 1. Cases without a bus run in fresh processes instead.
 */
#include "core/text_provider_key.hpp"
#include "core/vault.hpp"
#include "core/yaml_config.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/app_state.hpp"
#include "core/core_commands.hpp"
#include "core/diagnostics.hpp"
#include "core/dispatcher.hpp"
#include "core/settings.hpp"
#include "support/files.hpp"
#include "support/fresh_process.hpp"
#include "support/temp_env.hpp"
#include "support/vault_lock.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::read_file;

// These three texts tell a refused read, a refused change and an absent service apart. Tests
// compare them whole, so rewording one in the vault code means changing it here too.
constexpr const char* unlock_message = "Could not read the OS credential vault; unlock it and try again";
constexpr const char* update_message = "Could not update the OS credential vault";
constexpr const char* unavailable_message = "Credential vault is unavailable";
// Expected when a save would carry the stored key over to a different base URL.
constexpr const char* rekey_message = "Enter the key again when changing its provider URL";

// Vault tests talk to the Secret Service of the private session that tests/support/with-session
// starts; outside it they would reach the user's own keyring, so they do not run.
bool in_private_session() {
  // getenv gives null for an unset variable, and building a std::string from null is undefined, so
  // the pointer is tested first. Only the exact text 1 counts.
  const char* v = std::getenv("QD_IN_SESSION");
  return v && std::string(v) == "1";
}
// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would end only the helper and the caller would go on to the vault.
#define REQUIRE_PRIVATE_SESSION() \
  if (!in_private_session()) GTEST_SKIP() << "run under tests/support/with-session"

class ConfigFile : public ::testing::Test {
 protected:
  // Only builds the path. A test starts without the file until put_file or a save writes it.
  fs::path config() const { return env.home() / ".config/quelmaris/config.yaml"; }
  // The session's own home (where the keyring keeps its files), taken before env replaces it.
  const std::string outer_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // Members are initialised in the order they are declared, so env must stay below outer_home;
  // above it, outer_home would pick up the replaced HOME.
  test::TempEnv env;
};

// Both accounts start each test empty. Writing nullopt deletes an entry and succeeds when there is
// none, so it works as a reset whatever an earlier test left behind.
class Vault : public ConfigFile {
 protected:
  void SetUp() override {
    // Must come before the first vault call, since the resets below already delete entries.
    REQUIRE_PRIVATE_SESSION();
    ASSERT_TRUE(vault_write_secret(byok_text_account, std::nullopt));
    ASSERT_TRUE(vault_write_secret("test-account", std::nullopt));
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp has skipped the test, so without this check the
    // deletes would go to the user's own keyring.
    if (!in_private_session()) return;
    (void)vault_write_secret(byok_text_account, std::nullopt);
    (void)vault_write_secret("test-account", std::nullopt);
  }
  // Asks the vault directly, past the config code under test. A failed read also returns nullopt,
  // but it records a test failure first, so it can't pass for a missing entry.
  std::optional<std::string> stored() {
    auto r = vault_read_secret(byok_text_account);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
};

TEST_F(Vault, StoreReadReplaceDelete) {
  EXPECT_EQ(vault_read_secret("test-account").value(), std::nullopt);
  ASSERT_TRUE(vault_write_secret("test-account", std::string("first key")));
  EXPECT_EQ(vault_read_secret("test-account").value(), "first key");
  // Replaces the entry under the same account, with a two-byte UTF-8 character that must come back
  // byte for byte.
  ASSERT_TRUE(vault_write_secret("test-account", std::string("second \xC3\xA9 key")));
  EXPECT_EQ(vault_read_secret("test-account").value(), "second \xC3\xA9 key");
  EXPECT_EQ(vault_read_secret(byok_text_account).value(), std::nullopt) << "accounts are separate entries";
  ASSERT_TRUE(vault_write_secret("test-account", std::nullopt));
  EXPECT_EQ(vault_read_secret("test-account").value(), std::nullopt);
  EXPECT_TRUE(vault_write_secret("test-account", std::nullopt)) << "a missing entry counts as deleted";
}

using test::LockedDefaultCollection;

// A locked entry must give an error and never "no key": a caller told there is none could ask for
// a new key or move the file's key over the stored one.
TEST_F(Vault, LockedCollectionIsNotReadAsMissing) {
  ASSERT_TRUE(vault_write_secret(byok_text_account, std::string("sk-locked-entry")));
  {
    // The lock lasts for this block only, because the last check reads the entry again and needs
    // the collection open.
    LockedDefaultCollection lock;
    ASSERT_TRUE(lock.locked());
    auto read = vault_read_secret(byok_text_account);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), unlock_message);
    EXPECT_EQ(vault_write_secret(byok_text_account, std::string("other")).error(), update_message);
    // A delete counts a missing entry as success, so this one also shows that a locked entry isn't
    // mistaken for a missing one.
    EXPECT_EQ(vault_write_secret(byok_text_account, std::nullopt).error(), update_message);
    EXPECT_EQ(require_byok_text_key().error(), unlock_message);
    EXPECT_EQ(byok_text_status().error(), unlock_message);
  }
  EXPECT_EQ(stored(), "sk-locked-entry") << "nothing changed while locked";
}

TEST(VaultWithoutBus, IsUnavailable) {
  // In this style the child runs the test binary anew up to the statement, where a plain fork
  // would inherit the parent's GLib state and threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh child process, so no connection made by another test is reused.
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qd-no-bus", 1);
        auto read = vault_read_secret(byok_text_account);
        auto write = vault_write_secret(byok_text_account, std::string("x"));
        auto remove = vault_write_secret(byok_text_account, std::nullopt);
        const bool ok = !read && read.error() == unavailable_message && !write &&
                        write.error() == unavailable_message && !remove && remove.error() == unavailable_message;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The GTK thread runs the default main loop; a vault call made there would freeze every window.
TEST(VaultWithoutBus, ACallFromTheMainLoopThreadIsLoggedOnce) {
  test::in_fresh_process([] {
    test::TempEnv env;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qd-no-bus", 1);
    const fs::path log = env.root() / "runtime/logs/drelvaunt.log";
    // Reads the log afresh at each call and counts the phrase. The search resumes one byte past
    // the last hit, so no hit is counted twice.
    auto mentions = [&] {
      const std::string text = read_file(log);
      int n = 0;
      for (auto at = text.find("on the main thread"); at != std::string::npos; at = text.find("on the main thread", at + 1))
        ++n;
      return n;
    };
    (void)vault_read_secret(byok_text_account);
    EXPECT_EQ(mentions(), 0) << "a thread without the main loop is not logged";
    GMainContext* main_loop = g_main_context_default();
    // Owning the default context is enough to make this thread count as the main loop's; no loop
    // has to run.
    ASSERT_TRUE(g_main_context_acquire(main_loop));
    EXPECT_EQ(vault_read_secret(byok_text_account).error(), unavailable_message);
    EXPECT_EQ(vault_write_secret(byok_text_account, std::nullopt).error(), unavailable_message);
    g_main_context_release(main_loop);
    // Two calls were made while the context was held, a read and a delete, yet one mention is
    // expected: the notice comes once per process, not once per call.
    EXPECT_EQ(mentions(), 1);
  });
}

TEST_F(Vault, StatusWithoutFileOrEntry) {
  auto status = byok_text_status();
  ASSERT_TRUE(status) << status.error();
  // Compares the dumped text, so the names and the order of the fields are fixed as well as their
  // values.
  EXPECT_EQ(byok_status_to_json(*status).dump(),
            R"({"hasApiKey":false,"baseUrl":"","model":"","configPath":")" + config().string() + "\"}");
  EXPECT_FALSE(fs::exists(config())) << "reading creates no file";
  EXPECT_EQ(require_byok_text_key().error(), "Save a text BYOK key in Settings before starting this agent");
}

TEST_F(Vault, PlaintextKeyInTheFileMovesToTheVault) {
  const std::string file_text =
      "other: 1\nbyok:\n  api_key: sk-plain-in-file\n  base_url: https://p.example/v1\n  model: m1\n";
  // Only the api_key value differs from the input. The URL and model stay unquoted here, whereas a
  // save writes them in double quotes.
  const std::string blanked = "other: 1\nbyok:\n  api_key: \"\"\n  base_url: https://p.example/v1\n  model: m1\n";

  put_file(config(), file_text);
  // No save is needed to move the key: asking for the status stores it in the vault and blanks it
  // in the file.
  auto status = byok_text_status();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->has_api_key);
  EXPECT_EQ(status->base_url, "https://p.example/v1");
  EXPECT_EQ(status->model, "m1");
  EXPECT_EQ(stored(), "sk-plain-in-file");
  EXPECT_EQ(read_file(config()), blanked);

  // With a key already in the vault, the vault's key stays and the file's is discarded.
  put_file(config(), file_text);
  // Replaces the key moved above, so the two sources now differ and the result shows which one
  // wins. This time the move is set off by require_byok_text_key.
  ASSERT_TRUE(vault_write_secret(byok_text_account, std::string("sk-vault")));
  auto key = require_byok_text_key();
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, "sk-vault");
  EXPECT_EQ(read_file(config()), blanked);
}

// A plain scalar counts as text only when the runtime's YAML 1.1 reader would read it as one;
// numbers, booleans and nulls leave the URL and model empty. Long scalars, typed or not, are
// read like short ones.
TEST_F(Vault, PlainScalarsAreTypedAsTheRuntimeReadsThem) {
  // Far beyond any built-in integer, as 64 bits hold at most 20 digits, so the type has to be told
  // from the form of the text and not from a conversion.
  const std::string digits(30000, '7');
  struct Case {
    std::string plain;
    bool text;
  };
  // Near pairs mark the borders. 1.0e+5 is a number, but 1e5 lacks the dot and 1.0e5 the
  // exponent's sign, so both are text. 017 is octal, while 0o17 is text. 190:20:30 is a base-60
  // number, but in 1:60 the part after the colon passes 59, and in 1: with 30000 digits it is too
  // long, so those are text.
  const Case cases[] = {
      {"https://p.example/v1", true}, {"model-1.5", true}, {"v1.2", true},     {"1e5", true},
      {"1.0e5", true},                {"0o17", true},      {"1:60", true},     {".", true},
      {"0x", true},                   {"nul", true},       {"3", false},       {"-0", false},
      {"1_000", false},               {"017", false},      {"0b101", false},   {"0x1F", false},
      {"190:20:30", false},           {"1.5", false},      {"-.5", false},     {"1.0e+5", false},
      {"1:30.5", false},              {".inf", false},     {"-.Inf", false},   {".NaN", false},
      {"yes", false},                 {"Off", false},      {"~", false},       {"NULL", false},
      {digits, false},                {"-" + digits, false}, {digits + ".5", false}, {"0" + digits, false},
      {digits + "x", true},           {"1:" + digits, true}, {std::string(30000, 'm'), true},
  };
  for (const auto& c : cases) {
    // Cuts the label to 40 bytes, since some cases run to 30000, and gives the full size beside
    // it.
    SCOPED_TRACE(c.plain.substr(0, 40) + " (" + std::to_string(c.plain.size()) + " bytes)");
    put_file(config(), "byok:\n  base_url: " + c.plain + "\n  model: " + c.plain + "\n");
    auto status = byok_text_status();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->base_url, c.text ? c.plain : "");
    EXPECT_EQ(status->model, c.text ? c.plain : "");
  }
  // A save reads the file the same way: the long number is no URL, so none is replaced.
  put_file(config(), "other: " + digits + "\nbyok:\n  base_url: " + digits + "\n");
  auto saved = set_byok_text_config({std::nullopt, "", "m", false});
  ASSERT_TRUE(saved) << saved.error();
  // The digits under other come back unrounded and unquoted. base_url keeps its place in the
  // section, and the absent api_key and model are added after it.
  EXPECT_EQ(read_file(config()), "other: " + digits + "\nbyok:\n  base_url: \"\"\n  api_key: \"\"\n  model: \"m\"\n");
}

// The steps build on each other: the key and URL saved first are what the refusals and later saves
// are measured against, so their order matters.
TEST_F(Vault, SaveRules) {
  // A key given with blanks is stored without them, and the file gets an empty api_key.
  auto s = set_byok_text_config({std::string("  sk-first \n"), " https://p.example/v1 ", " m1 ", false});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(byok_status_to_json(*s).dump(),
            R"({"hasApiKey":true,"baseUrl":"https://p.example/v1","model":"m1","configPath":")" +
                config().string() + "\"}");
  EXPECT_EQ(stored(), "sk-first");
  EXPECT_EQ(read_file(config()), "byok:\n  api_key: \"\"\n  base_url: \"https://p.example/v1\"\n  model: \"m1\"\n");

  // Saves that would keep the stored key for another provider URL change nothing.
  const std::string before = read_file(config());
  struct Refused {
    ByokConfigUpdate update;
    std::string_view message;
  };
  // Each row gives key, base URL, model and the clear flag. A key of blanks counts as no key, and
  // an empty URL counts as a different one. The row with ?x shows that clearing doesn't excuse a
  // bad URL. Blanks are trimmed only at the ends, so the break inside the second two-line key
  // remains and is refused. The NUL case passes its length, 6 + 1 + 3 = 10, because a plain
  // literal would end at the NUL.
  const Refused refused[] = {
      {{std::nullopt, "https://q.example/v1", "m1", false}, rekey_message},
      {{std::string("   "), "https://q.example/v1", "m1", false}, rekey_message},
      {{std::nullopt, "", "m1", false}, rekey_message},
      {{std::string("sk-new"), "http://p.example/v1", "m1", false},
       "Provider URLs must use HTTPS without credentials, query or fragment"},
      {{std::string("sk-new"), "https://p.example/v1?x", "m1", true},
       "Provider URLs must use HTTPS without credentials, query or fragment"},
      {{std::string("sk-new"), "p.example", "m1", false}, "Enter a valid HTTPS API base URL"},
      // Line breaks or NUL inside a key: it could never be sent, so it is not stored.
      {{std::string("sk-one\nsk-two"), "https://p.example/v1", "m1", false}, byok_key_invalid_message},
      {{std::string(" sk-one\r\nsk-two \n"), "https://p.example/v1", "m1", false}, byok_key_invalid_message},
      {{std::string("sk-one\rsk-two"), "https://q.example/v1", "m1", false}, byok_key_invalid_message},
      {{std::string("sk-one\0two", 10), "https://p.example/v1", "m1", false}, byok_key_invalid_message},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.update.base_url + " " + ::testing::PrintToString(r.update.api_key));
    auto out = set_byok_text_config(r.update);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), r.message);
    // File and vault are both compared after each refusal, so a save that changed one before
    // refusing would show.
    EXPECT_EQ(read_file(config()), before);
    EXPECT_EQ(stored(), "sk-first");
  }

  // Same URL, no key: the key stays and the model changes.
  s = set_byok_text_config({std::nullopt, "https://p.example/v1", "m2", false});
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->has_api_key);
  EXPECT_EQ(s->model, "m2");
  EXPECT_EQ(stored(), "sk-first");

  // Clearing wins over a key given in the same call, and allows a new URL.
  s = set_byok_text_config({std::string("sk-ignored"), "https://q.example/v2", "m2", true});
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->has_api_key);
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(s->base_url, "https://q.example/v2");

  // Without a stored key the URL may change freely.
  s = set_byok_text_config({std::nullopt, "", "", false});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->base_url, "");
}

TEST_F(Vault, FirstUrlWhileAKeyIsStoredCountsAsAChange) {
  ASSERT_TRUE(vault_write_secret(byok_text_account, std::string("sk-stored")));
  // The file has no base_url, which reads as empty, so the URL given below differs from it and
  // would bind the stored key to a new provider.
  put_file(config(), "byok:\n  model: m\n");
  auto s = set_byok_text_config({std::nullopt, "https://p.example/v1", "m", false});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), rekey_message);
  EXPECT_EQ(read_file(config()), "byok:\n  model: m\n");
}

// Other sections belong to the external runtime: their keys, order, types and scalar styles
// survive a save; only comments and layout go.
TEST_F(Vault, SaveKeepsEverythingElseInTheFile) {
  put_file(config(),
           "# the runtime's own settings\n"
           "agent:\n"
           "  name: \"0123\"\n"
           "  enabled: 'yes'\n"
           "  ratio: \"1.5\"\n"
           "  plain_ratio: 1.5\n"
           "  plain_flag: yes\n"
           "  retries: 3\n"
           "  nothing: ~\n"
           "  blank:\n"
           "  tags: [a, \"b\", 1]\n"
           "  steps:\n"
           "    - one\n"
           "    - 'two'\n"
           "byok:\n"
           "  provider: custom\n"
           "  base_url: https://p.example/v1\n"
           "  timeout: \"30\"\n"
           "defaults: &defaults\n"
           "  region: eu\n"
           "profile:\n"
           "  base: *defaults\n"
           "  note: |\n"
           "    line one\n"
           "    line two\n"
           "zeta: !!str 42\n"
           "\"quoted key\": 1\n");
  // Repeats the URL already in the file, so the save changes only the model and adds the empty
  // api_key.
  auto s = set_byok_text_config({std::nullopt, "https://p.example/v1", "model-1.5", false});
  ASSERT_TRUE(s) << s.error();
  // The comment is gone, single quotes became double, the empty value became ~, the block text
  // became one quoted line and the anchor was renamed a1. What must hold is the type: "0123",
  // "yes" and "1.5" stay quoted strings, while the plain yes and 1.5 stay plain, because quoting
  // them would turn a boolean and a number into text.
  EXPECT_EQ(read_file(config()),
            "agent:\n"
            "  name: \"0123\"\n"
            "  enabled: \"yes\"\n"
            "  ratio: \"1.5\"\n"
            "  plain_ratio: 1.5\n"
            "  plain_flag: yes\n"
            "  retries: 3\n"
            "  nothing: ~\n"
            "  blank: ~\n"
            "  tags: [a, \"b\", 1]\n"
            "  steps:\n"
            "    - one\n"
            "    - \"two\"\n"
            "byok:\n"
            "  provider: custom\n"
            "  base_url: \"https://p.example/v1\"\n"
            "  timeout: \"30\"\n"
            "  api_key: \"\"\n"
            "  model: \"model-1.5\"\n"
            "defaults: &a1\n"
            "  region: eu\n"
            "profile:\n"
            "  base: *a1\n"
            "  note: \"line one\\nline two\\n\"\n"
            "zeta: !!str 42\n"
            "\"quoted key\": 1\n");
}

// Uses ConfigFile and so has no session check. The calls must therefore fail on the file before
// they turn to the vault; the other order would reach the user's own keyring.
TEST_F(ConfigFile, FilesThatCannotBeRewrittenStayByteIdentical) {
  struct Case {
    std::string text;
    const char* message;
  };
  // The first group can't be read and written back without loss: a second document, repeated keys
  // at either depth, or a list that contains itself. Plain a and quoted "a" are the same string
  // and so repeat. A lone --- is a null document and no mapping, unlike an empty file. The 0xff
  // byte is not UTF-8 and fails as unreadable, not as bad YAML.
  const Case cases[] = {
      {"byok: [unclosed\n", "V4 config is invalid YAML; it was not changed"},
      {"a: 1\n---\nb: 2\n", "V4 config is invalid YAML; it was not changed"},
      {"a: 1\na: 2\nbyok:\n  api_key: sk-x\n", "V4 config is invalid YAML; it was not changed"},
      {"a: 1\n\"a\": 2\n", "V4 config is invalid YAML; it was not changed"},
      {"outer:\n  inner: 1\n  inner: 2\n", "V4 config is invalid YAML; it was not changed"},
      {"self: &s [*s]\n", "V4 config is invalid YAML; it was not changed"},
      {"- byok\n- api_key\n", "V4 config must contain a mapping"},
      {"just text\n", "V4 config must contain a mapping"},
      {"---\n", "V4 config must contain a mapping"},
      {"byok:\n  api_key: \"\xff\"\n", "Could not read V4 config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put_file(config(), c.text);
    EXPECT_EQ(byok_text_status().error(), c.message);
    // Key and URL are both acceptable here, so the refusal can only come from the file.
    EXPECT_EQ(set_byok_text_config({std::string("sk-never-stored"), "https://p.example", "m", false}).error(),
              c.message);
    EXPECT_EQ(require_byok_text_key().error(), c.message);
    // Checked after all three calls. In the case holding sk-x, the plaintext key stays where it
    // is, as nothing is moved out of a file that can't be rewritten.
    EXPECT_EQ(read_file(config()), c.text);
  }
  fs::remove(config());
  fs::create_directories(config());  // a folder where the file should be
  // Something at the path that can't be read is an error; only a path with nothing there counts as
  // no settings.
  EXPECT_EQ(byok_text_status().error(), "Could not read V4 config");

  // Unquoted one and quoted "1" are different keys; so are distinct numbers.
  fs::remove(config());
  put_file(config(), "1: a\n\"1\": b\n2: c\n");
  auto root = read_v4_config(config());
  ASSERT_TRUE(root) << root.error();
  // Reading alone wouldn't show that the keys stay apart, so the tree is written out again: the
  // quotes around the second key must survive, or the file would hold 1 twice.
  EXPECT_EQ(encode_v4_config(*root).value(), "1: a\n\"1\": b\n2: c\n");
}

TEST_F(ConfigFile, BlankAndCommentOnlyFilesReadAsEmpty) {
  for (const char* text : {"", " \n\t\n", "# nothing here\n"}) {
    SCOPED_TRACE(text);
    put_file(config(), text);
    auto root = read_v4_config(config());
    ASSERT_TRUE(root) << root.error();
    // The result is an empty mapping and not a null node, so it differs from the lone --- refused
    // above.
    EXPECT_TRUE(root->IsMap());
    EXPECT_EQ(root->size(), 0u);
  }
}

// The commands as the front end calls them, and a scan for the key in everything they leave.
class ByokCommands : public Vault {
 protected:
  void SetUp() override {
    Vault::SetUp();
    // The skip inside Vault::SetUp returns only from that function, so this one has to ask for
    // itself before going on.
    if (IsSkipped()) return;
    state.settings = std::make_shared<SettingsSlot>();
    register_core_commands(dispatcher, {[](AppState&) { return std::size_t{0}; }});
  }
  Reply call(std::string_view name, json args) {
    CallContext ctx;
    ctx.state = &state;
    ctx.window_label = "main";
    ctx.page_url = "drelvaunt://localhost/index.html";
    Reply out;
    // The callback writes to a local by reference and out is read right after invoke, so the reply
    // must arrive before invoke returns.
    EXPECT_TRUE(dispatcher.invoke(name, std::move(args), ctx, [&](Reply r) { out = std::move(r); }));
    // Gathers the JSON of each reply, so one search at the end covers them all.
    replies += out.json_text + "\n";
    return out;
  }
  AppState state;
  // Built with a null pool, so that commands answer within invoke; with a real pool, call would
  // have to wait for the reply.
  Dispatcher dispatcher{nullptr};
  std::string replies;
};

TEST_F(ByokCommands, ArgumentsAndTheKeyNeverLeavesTheVault) {
  const std::string key = "sk-test-7f3a9c1e5b2d";

  // clearApiKey and apiKey may be left out.
  Reply r = call("set_byok_config", {{"apiKey", "  " + key + "  "}, {"baseUrl", "https://p.example/v1"}, {"model", "m"}});
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(json::parse(r.json_text), json::parse(R"({"hasApiKey":true,"baseUrl":"https://p.example/v1","model":"m",)"
                                                  R"("configPath":")" + config().string() + "\"}"));
  // A null apiKey means the same as leaving it out: the URL is unchanged, so the stored key stays.
  r = call("set_byok_config", {{"apiKey", nullptr}, {"baseUrl", "https://p.example/v1"}, {"model", "m2"}, {"clearApiKey", false}});
  ASSERT_TRUE(r.ok) << r.message;
  // A string is not converted to a boolean; a wrong type is refused before the save runs.
  r = call("set_byok_config", {{"baseUrl", "https://p.example/v1"}, {"model", "m2"}, {"clearApiKey", "no"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.message, "invalid args `clearApiKey` for command `set_byok_config`: invalid type: string \"no\", expected a boolean");
  r = call("set_byok_config", {{"apiKey", key}, {"model", "m"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.message, "invalid args `baseUrl` for command `set_byok_config`: command set_byok_config missing required key baseUrl");
  r = call("get_byok_status", json::object());
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(json::parse(r.json_text)["hasApiKey"], true);
  // Equal to the key without the blanks it was sent with, and untouched by the two refused calls.
  EXPECT_EQ(require_byok_text_key().value(), key);

  // A plaintext key put in the file by hand leaves it on the next read, and an export follows.
  put_file(config(), "byok:\n  api_key: " + key + "\n  base_url: https://p.example/v1\n");
  r = call("get_byok_status", json::object());
  ASSERT_TRUE(r.ok) << r.message;
  r = call("export_diagnostics", json::object());
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(stored(), key);
  // Fatal on purpose: without a log on disk, the scan below would pass without having looked at
  // one.
  ASSERT_TRUE(fs::exists(env.root() / "runtime/logs/drelvaunt.log")) << "the export logs a line";

  EXPECT_EQ(replies.find(key), std::string::npos) << replies;
  std::vector<fs::path> roots{env.root()};
  // The keyring keeps its files under this home, so they are scanned too and must not hold the key
  // as plain bytes. With HOME unset the string is empty and is left out.
  if (!outer_home.empty() && fs::is_directory(outer_home)) roots.emplace_back(outer_home);
  for (const auto& root : roots) {
    for (const auto& entry : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
      // Folders, sockets and pipes have no content to search, and opening a pipe could block.
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(read_file(entry.path()).find(key), std::string::npos) << entry.path();
    }
  }
}

}  // namespace
}  // namespace qd
