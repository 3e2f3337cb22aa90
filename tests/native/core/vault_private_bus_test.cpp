// The vault on a session bus of the test's own: Secret Services that never answer, keyrings that
// come back, and what a keyring keeps open for the app. Every case runs in a fresh process: a
// process keeps the first session bus it connects to, and the other vault tests share the keyring
// of tests/support/with-session with other test binaries running at the same time.
#include <gio/gio.h>
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/core_commands.hpp"
#include "core/dispatcher.hpp"
#include "core/settings.hpp"
#include "core/task_pool.hpp"
#include "core/text_provider_key.hpp"
#include "core/vault.hpp"
#include "support/fresh_process.hpp"
#include "support/private_bus.hpp"
#include "support/temp_env.hpp"
#include "support/x_display.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;
using test::Keyring;
using test::PrivateBus;
using test::secrets_bus_name;

constexpr const char* vault_unavailable_text = "Credential vault is unavailable";
// What a caller may wait at most: the vault's own bound of 3 s with room for a loaded machine.
constexpr double patience_seconds = 6.0;

bool have_program(const char* name) {
  gchar* path = g_find_program_in_path(name);
  const bool found = path != nullptr;
  g_free(path);
  return found;
}

// The commands as the front end reaches them: registered by the core, answered from the task pool.
class Commands {
 public:
  Commands() {
    state_.settings = std::make_shared<SettingsSlot>();
    register_core_commands(dispatcher_, {[](AppState&) { return std::size_t{0}; }});
  }
  Reply call(std::string_view name, json args) {
    auto answered = std::make_shared<std::promise<Reply>>();
    auto reply = answered->get_future();
    CallContext ctx;
    ctx.state = &state_;
    ctx.window_label = "main";
    ctx.page_url = "drelvaunt://localhost/index.html";
    EXPECT_TRUE(dispatcher_.invoke(name, std::move(args), ctx, [answered](Reply r) { answered->set_value(std::move(r)); }));
    if (reply.wait_for(60s) != std::future_status::ready) {
      // The pool still holds the call; nothing else is worth checking.
      std::fprintf(stderr, "%.*s never answered\n", static_cast<int>(name.size()), name.data());
      std::_Exit(1);
    }
    return reply.get();
  }

 private:
  TaskPool pool_;
  AppState state_;
  Dispatcher dispatcher_{&pool_};
};

// One vault path: its name and what it answered, as a failure message or "" on success.
struct Outcome {
  std::string what;
  std::string failure;
  double seconds = 0;
};

template <class F>
Outcome timed(std::string what, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  std::string failure = f();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("  %-32s %.2f s  %s\n", what.c_str(), took.count(), failure.empty() ? "(ok)" : failure.c_str());
  return {std::move(what), std::move(failure), took.count()};
}

template <class T>
std::string failure_of(const Result<T>& r) {
  return r ? std::string() : r.error();
}
std::string failure_of(const Reply& r) { return r.ok ? std::string() : r.message; }

// Every way into the vault at once, each on a thread of its own, as workers of the app would.
std::vector<Outcome> every_vault_path(Commands& commands) {
  std::vector<std::pair<std::string, std::function<std::string()>>> paths = {
      {"vault_read_secret", [] { return failure_of(vault_read_secret(byok_text_account)); }},
      {"vault_write_secret (store)", [] { return failure_of(vault_write_secret(byok_text_account, std::string("sk"))); }},
      {"vault_write_secret (delete)", [] { return failure_of(vault_write_secret(byok_text_account, std::nullopt)); }},
      {"require_byok_text_key", [] { return failure_of(require_byok_text_key()); }},
      {"get_byok_status", [&] { return failure_of(commands.call("get_byok_status", json::object())); }},
      {"set_byok_config",
       [&] {
         return failure_of(commands.call("set_byok_config", {{"apiKey", "sk-new"}, {"baseUrl", "https://p.example/v1"},
                                                             {"model", "m"}, {"clearApiKey", false}}));
       }},
  };
  std::vector<std::future<Outcome>> running;
  for (auto& [what, f] : paths) running.push_back(std::async(std::launch::async, [&what, &f] { return timed(what, f); }));
  std::vector<Outcome> out;
  for (auto& r : running) out.push_back(r.get());
  return out;
}

// The process's own session connection must outlive the daemon quietly: by default GDBus ends
// the process when its session bus goes away.
void keep_running_when_the_bus_ends() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_object_unref(bus);
}

enum class Stuck { NeverTakesTheName, HoldsTheNameSilently };

void stalled_vault_case(Stuck kind) {
  // The bus starts services through a helper that leaves them orphaned when the daemon ends;
  // as their subreaper this process can see them go.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  test::TempEnv env;
  auto bus = PrivateBus::start(env.root() / "bus");
  ASSERT_TRUE(bus);
  std::unique_ptr<test::SilentNameOwner> owner;
  if (kind == Stuck::NeverTakesTheName) {
    bus->add_stuck_service(secrets_bus_name);
  } else {
    owner = std::make_unique<test::SilentNameOwner>(bus->address(), secrets_bus_name);
    ASSERT_TRUE(owner->owns());
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);

  std::printf("%s\n", kind == Stuck::NeverTakesTheName ? "service started on demand, never takes its name:"
                                                       : "service holds its name, never answers:");
  {
    Commands commands;
    for (const auto& o : every_vault_path(commands)) {
      EXPECT_EQ(o.failure, vault_unavailable_text) << o.what;
      EXPECT_LT(o.seconds, patience_seconds) << o.what;
    }
  }
  if (kind == Stuck::NeverTakesTheName) {
    EXPECT_FALSE(bus->stuck_pids().empty()) << "the bus started the service";
  }

  keep_running_when_the_bus_ends();
  owner.reset();
  EXPECT_TRUE(bus->end().empty()) << "a stuck service outlived its bus";
}

TEST(StalledVault, ServiceStartedOnDemandThatNeverTakesItsNameIsUnavailableWithinTheBound) {
  if (!have_program("dbus-daemon")) GTEST_SKIP() << "needs dbus-daemon";
  test::in_fresh_process([] { stalled_vault_case(Stuck::NeverTakesTheName); });
}

TEST(StalledVault, ServiceHoldingItsNameThatNeverAnswersIsUnavailableWithinTheBound) {
  if (!have_program("dbus-daemon")) GTEST_SKIP() << "needs dbus-daemon";
  test::in_fresh_process([] { stalled_vault_case(Stuck::HoldsTheNameSilently); });
}

// A keyring that stops, leaving the bus to start a service that never answers, and then comes
// back: the call after it returns finds the stored key, without a restart of the app.
TEST(StalledVault, KeyringThatComesBackIsAskedAgain) {
  if (!have_program("dbus-daemon") || !have_program("gnome-keyring-daemon"))
    GTEST_SKIP() << "needs dbus-daemon and gnome-keyring-daemon";
  test::in_fresh_process([] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    test::TempEnv env;
    auto bus = PrivateBus::start(env.root() / "bus");
    ASSERT_TRUE(bus);
    bus->add_stuck_service(secrets_bus_name);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    const std::string key = "sk-kept-while-away";
    {
      Keyring keyring(bus->address(), env.root() / "keyring");
      ASSERT_TRUE(keyring.start());
      ASSERT_EQ(failure_of(vault_write_secret(byok_text_account, key)), "");
      keyring.stop();

      std::printf("keyring gone, the bus starts a service that never answers:\n");
      Commands commands;
      for (const auto& o : {timed("vault_read_secret", [] { return failure_of(vault_read_secret(byok_text_account)); }),
                            timed("require_byok_text_key", [] { return failure_of(require_byok_text_key()); }),
                            timed("get_byok_status",
                                  [&] { return failure_of(commands.call("get_byok_status", json::object())); })}) {
        EXPECT_EQ(o.failure, vault_unavailable_text) << o.what;
        EXPECT_LT(o.seconds, patience_seconds) << o.what;
      }

      std::printf("keyring back:\n");
      ASSERT_TRUE(keyring.start());
      auto read = vault_read_secret(byok_text_account);
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, key);
      auto fetched = require_byok_text_key();
      ASSERT_TRUE(fetched) << fetched.error();
      EXPECT_EQ(*fetched, key);
      Reply status = commands.call("get_byok_status", json::object());
      ASSERT_TRUE(status.ok) << status.message;
      EXPECT_EQ(json::parse(status.json_text)["hasApiKey"], true);
    }
    keep_running_when_the_bus_ends();
    EXPECT_TRUE(bus->end().empty()) << "a stuck service outlived its bus";
  });
}

// The children of the keyring's session folder: one per secret-transfer session still open.
int open_sessions() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return -1;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets/session",
                                                "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return -1;
  const gchar* xml = nullptr;
  g_variant_get(reply, "(&s)", &xml);
  int n = 0;
  for (const char* at = std::strstr(xml, "<node name="); at; at = std::strstr(at + 1, "<node name=")) ++n;
  g_variant_unref(reply);
  return n;
}

// Each operation opens a session of its own with the keyring; one left open would stay for as
// long as the app is connected, so a long-running app would pile them up.
TEST(PrivateKeyring, OperationsLeaveNoSessionOpen) {
  if (!have_program("dbus-daemon") || !have_program("gnome-keyring-daemon"))
    GTEST_SKIP() << "needs dbus-daemon and gnome-keyring-daemon";
  test::in_fresh_process([] {
    test::TempEnv env;
    auto bus = PrivateBus::start(env.root() / "bus");
    ASSERT_TRUE(bus);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    Keyring keyring(bus->address(), env.root() / "keyring");
    ASSERT_TRUE(keyring.start());
    const int before = open_sessions();
    ASSERT_GE(before, 0);
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(failure_of(vault_write_secret(byok_text_account, "sk-" + std::to_string(i))), "");
      auto read = vault_read_secret(byok_text_account);
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, "sk-" + std::to_string(i));
    }
    ASSERT_EQ(failure_of(vault_write_secret(byok_text_account, std::nullopt)), "");
    EXPECT_EQ(open_sessions(), before);
    keep_running_when_the_bus_ends();
  });
}

// A keyring that was never set up, as on a desktop whose sign-in unlocks none: the first store
// makes the daemon ask, on the display, for the password of a new keyring. The user answers only
// after the short bound has passed, as a person reading the question would; with no prompter to
// ask, the store fails as quickly as a silent service would.
struct FirstStoreCase {
  const char* what;
  std::optional<test::PromptAnswer> answer;  // none: no prompter on the bus
  const char* failure;                       // "" when the key is stored
};

TEST(NeverSetUpKeyring, FirstStoreWaitsForTheUsersAnswerToTheKeyringsPrompt) {
  for (const char* program : {"dbus-daemon", "gnome-keyring-daemon", "Xvfb", "xdotool"})
    if (!have_program(program)) GTEST_SKIP() << "needs " << program;
  const FirstStoreCase cases[] = {
      {"the user chooses a password", test::PromptAnswer::ChoosePassword, ""},
      {"the user cancels the prompt", test::PromptAnswer::Cancel, "Could not update the OS credential vault"},
      {"no prompter to ask", std::nullopt, "Could not update the OS credential vault"},
  };
  constexpr auto answer_after = 5s;  // beyond the short bound of 3 s
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::in_fresh_process([&c, answer_after] {
      ::prctl(PR_SET_CHILD_SUBREAPER, 1);
      test::TempEnv env;
      auto display = test::XDisplay::start(env.root() / "x");
      ASSERT_TRUE(display);
      auto bus = PrivateBus::start(env.root() / "bus");
      ASSERT_TRUE(bus);
      if (c.answer) {
        ASSERT_TRUE(bus->add_prompter(display->name())) << "needs gcr-prompter";
      }
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
      std::printf("%s:\n", c.what);
      {
        Keyring keyring(bus->address(), env.root() / "keyring", test::KeyringSetup::NeverSetUp);
        ASSERT_TRUE(keyring.start());
        Commands commands;
        std::future<std::string> answered;
        if (c.answer)
          answered = std::async(std::launch::async, [&] {
            return test::answer_keyring_prompt(*display, *c.answer, "a-new-keyring-password", answer_after);
          });
        const Outcome saved = timed("set_byok_config", [&] {
          return failure_of(commands.call("set_byok_config", {{"apiKey", "sk-first"},
                                                              {"baseUrl", "https://p.example/v1"},
                                                              {"model", "m"},
                                                              {"clearApiKey", false}}));
        });
        if (c.answer) {
          EXPECT_EQ(answered.get(), "");
        } else {
          EXPECT_LT(saved.seconds, patience_seconds);
        }
        EXPECT_EQ(saved.failure, c.failure);

        auto read = vault_read_secret(byok_text_account);
        ASSERT_TRUE(read) << read.error();
        if (*c.failure) {
          EXPECT_EQ(read->value_or("(none)"), "(none)");
        } else {
          EXPECT_EQ(read->value_or("(none)"), "sk-first");
          // Set up now: the next store asks nothing.
          const Outcome again =
              timed("second store", [] { return failure_of(vault_write_secret(byok_text_account, "sk-second")); });
          EXPECT_EQ(again.failure, "");
          EXPECT_LT(again.seconds, patience_seconds);
          auto reread = vault_read_secret(byok_text_account);
          ASSERT_TRUE(reread) << reread.error();
          EXPECT_EQ(reread->value_or("(none)"), "sk-second");
        }
      }
      keep_running_when_the_bus_ends();
      EXPECT_TRUE(bus->end().empty()) << "a prompter outlived its bus";
    });
  }
}

}  // namespace
}  // namespace qd
