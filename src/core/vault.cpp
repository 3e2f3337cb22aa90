#include "core/vault.hpp"

// For secret_service_get_session_dbus_path, which libsecret lists among its calls marked subject
// to change; an operation needs it to close the session it opened.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/glib_holders.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text_cut.hpp"
#include "core/utf8_text.hpp"

namespace qd {

namespace {

constexpr const char* vault_unavailable = "Credential vault is unavailable";
constexpr const char* vault_read_failed = "Could not read the OS credential vault; unlock it and try again";
constexpr const char* vault_write_failed = "Could not update the OS credential vault";

const SecretSchema* vault_schema() {
  static const SecretSchema schema = {
      "io.quelmaris.drelvaunt.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &schema;
}

using SecretValuePtr = Holder<SecretValue, secret_value_unref>;

// A service object of one operation, which closes the secret-transfer session it opened when it
// goes: the keyring keeps a session for as long as its client stays connected, and the app stays
// connected for its whole run. The close is sent without waiting for an answer.
struct ServiceClose {
  void operator()(SecretService* service) const {
    const GPtr<SecretService> owned(service);
    auto* proxy = G_DBUS_PROXY(service);
    if (const gchar* session = secret_service_get_session_dbus_path(service))
      g_dbus_connection_call(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), session,
                             "org.freedesktop.Secret.Session", "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  }
};
using ServicePtr = std::unique_ptr<SecretService, ServiceClose>;

// How long one vault operation may wait in all. A Secret Service that the bus can start but that
// never answers (a keyring installed and waiting for a login unlock) would otherwise hold every
// call for the D-Bus default of 25 s, and an agent pane or the Settings dialog with it.
constexpr std::chrono::milliseconds vault_bound{3000};

// One vault operation. Every GDBus and libsecret call in it takes this cancellable, which a timer
// thread cancels once the bound has passed; the sync calls iterate a private main context of
// their own, so a timer on any loop but theirs would never fire while they wait.
class VaultCall {
 public:
  VaultCall()
      : cancellable_(g_cancellable_new()),
        timer_([c = cancellable_.get()](std::stop_token stop) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          cv.wait_for(lock, stop, vault_bound, [] { return false; });
          if (!stop.stop_requested()) g_cancellable_cancel(c);
        }) {}

  GCancellable* cancellable() const { return cancellable_.get(); }

  // The message for a step that failed: a vault that did not answer within the bound (or whose
  // bus gave up on it first) is unavailable; any other fault is the step's own message.
  std::string fault(const GError* error, const char* fault_message) const {
    if (g_cancellable_is_cancelled(cancellable_.get()) || no_answer(error)) return vault_unavailable;
    return fault_message;
  }

 private:
  static bool no_answer(const GError* e) {
    return e && (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                 g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                 g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                 g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                 g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT));
  }

  GPtr<GCancellable> cancellable_;
  std::jthread timer_;  // after cancellable_: stopped and joined before it goes
};

// Even bounded, a vault call on the GTK thread freezes every window for the bound. The callers
// run it on workers; a caller that slips onto the main loop is logged once.
void note_main_thread_call() {
  if (!g_main_context_is_owner(g_main_context_default())) return;
  static std::once_flag once;
  std::call_once(once, [] { log_line("Credential vault called on the main thread; callers must run it on a worker"); });
}

// Without a session bus there is no vault to talk to at all; every later fault is the vault's.
// The service object is a fresh one per operation, never libsecret's shared default: that one
// keeps the session it opened with the keyring that answered first and is let go only from the
// default main loop, so a worker could go on using the session of a keyring that has restarted
// since, and be refused until the app restarts.
Result<ServicePtr> open_vault(const VaultCall& call, const char* fault_message) {
  GError* raw = nullptr;
  GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, call.cancellable(), &raw));
  ErrorPtr bus_error(raw);
  if (!bus) return fail(vault_unavailable);
  raw = nullptr;
  ServicePtr service(
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, call.cancellable(), &raw));
  ErrorPtr service_error(raw);
  if (!service) return fail(call.fault(service_error.get(), fault_message));
  return service;
}

// How long a question the vault puts to the user may stay open. A keyring that was never set up
// asks for a new password, typed twice: no one does that within the short bound, and withdrawing
// the question then would make a first key impossible to save.
constexpr std::chrono::seconds vault_prompt_bound{120};

constexpr const char* secret_prompt_interface = "org.freedesktop.Secret.Prompt";

// Withdraws a prompt the app no longer waits for, so that it does not stay on the screen. The
// answer is not awaited.
void dismiss_prompt(GDBusConnection* bus, const char* service_name, const char* prompt_path) {
  g_dbus_connection_call(bus, service_name, prompt_path, secret_prompt_interface, "Dismiss", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

// A prompt the Secret Service handed out, run on this worker: the service must take it up within
// the short bound of the call, like any other step (a service that never answers costs no more);
// once it has, the prompt is a question showing to the user, and its answer is awaited up to the
// prompt bound instead. Whether the user went through with it (false: dismissed).
Result<bool> run_prompt(const VaultCall& call, SecretService* service, const char* prompt_path,
                                             const char* fault_message) {
  auto* proxy = G_DBUS_PROXY(service);
  GDBusConnection* bus = g_dbus_proxy_get_connection(proxy);
  const char* service_name = g_dbus_proxy_get_name(proxy);

  struct Wait {
    bool replied = false;
    ErrorPtr reply_error;
    bool completed = false;
    bool dismissed = false;
    bool timed_out = false;
    bool unsubscribed = false;
  } wait;

  // The answers arrive on a context of this call's own, iterated here, so that no other loop
  // (the GTK thread's least of all) is involved.
  MainContextPtr context(g_main_context_new());
  g_main_context_push_thread_default(context.get());

  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, service_name, secret_prompt_interface, "Completed", prompt_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        if (w->completed || !g_variant_is_of_type(params, G_VARIANT_TYPE("(bv)"))) return;
        gboolean dismissed = FALSE;
        g_variant_get_child(params, 0, "b", &dismissed);
        w->completed = true;
        w->dismissed = dismissed;
      },
      &wait, [](gpointer data) { static_cast<Wait*>(data)->unsubscribed = true; });

  g_dbus_connection_call(
      bus, service_name, prompt_path, secret_prompt_interface, "Prompt", g_variant_new("(s)", ""), G_VARIANT_TYPE("()"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, call.cancellable(),
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        GError* raw = nullptr;
        VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &raw));
        w->reply_error.reset(raw);
        w->replied = true;
      },
      &wait);
  // The reply always comes, within the short bound at the latest (the call's cancellable sees to
  // that), and the callback must have run before `wait` goes.
  while (!wait.replied) g_main_context_iteration(context.get(), TRUE);

  if (!wait.reply_error) {
    SourcePtr timeout(g_timeout_source_new_seconds(static_cast<guint>(vault_prompt_bound.count())));
    g_source_set_callback(
        timeout.get(),
        [](gpointer data) {
          static_cast<Wait*>(data)->timed_out = true;
          return G_SOURCE_REMOVE;
        },
        &wait, nullptr);
    g_source_attach(timeout.get(), context.get());
    while (!wait.completed && !wait.timed_out) g_main_context_iteration(context.get(), TRUE);
    g_source_destroy(timeout.get());
  }

  g_dbus_connection_signal_unsubscribe(bus, subscription);
  while (!wait.unsubscribed) g_main_context_iteration(context.get(), TRUE);
  g_main_context_pop_thread_default(context.get());

  if (wait.reply_error) {
    // The service may have put the prompt up just as the bound passed.
    dismiss_prompt(bus, service_name, prompt_path);
    return fail(call.fault(wait.reply_error.get(), fault_message));
  }
  if (!wait.completed) {
    dismiss_prompt(bus, service_name, prompt_path);
    return fail(vault_unavailable);
  }
  return !wait.dismissed;
}

// Sets up the default collection of a keyring that has none, as on a desktop whose sign-in never
// unlocks one: the service asks the user for the new keyring's password. Whether the user was
// asked; a user who declines leaves the vault unchanged, with fault_message.
Result<bool> create_default_collection(const VaultCall& call, SecretService* service, const char* fault_message) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                        g_variant_new_string("Default keyring"));
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_proxy_call_sync(G_DBUS_PROXY(service), "org.freedesktop.Secret.Service.CreateCollection",
                                          g_variant_new("(a{sv}s)", &properties, "default"),
                                          G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, call.cancellable(), &raw));
  ErrorPtr error(raw);
  if (!reply) return fail(call.fault(error.get(), fault_message));
  if (!g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(oo)"))) return fail(fault_message);
  const gchar* collection = nullptr;
  const gchar* prompt = nullptr;
  g_variant_get(reply.get(), "(&o&o)", &collection, &prompt);
  if (std::string_view(collection) != "/") return false;  // created without a question
  if (std::string_view(prompt) == "/") return fail(fault_message);
  TRY(const bool went_through, run_prompt(call, service, prompt, fault_message));
  if (!went_through) return fail(fault_message);
  return true;
}

HashTablePtr entry_attributes(std::string_view vault_service, std::string_view account) {
  const std::string service(vault_service);
  const std::string acct(account);
  return HashTablePtr(
      secret_attributes_build(vault_schema(), "service", service.c_str(), "account", acct.c_str(), nullptr));
}

// Every item of the entry, locked ones included. SECRET_SEARCH_UNLOCK is never passed: it would
// open an unlock prompt, and with no one to answer it a lookup would wait or fail silently.
Result<ObjectListPtr> find_items(const VaultCall& call, SecretService* service, std::string_view vault_service,
                               std::string_view account, bool load_secrets, const char* fault_message) {
  auto attrs = entry_attributes(vault_service, account);
  int flags = SECRET_SEARCH_ALL;
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  GError* raw = nullptr;
  ObjectListPtr items(secret_service_search_sync(service, vault_schema(), attrs.get(),
                                               static_cast<SecretSearchFlags>(flags), call.cancellable(), &raw));
  ErrorPtr error(raw);
  if (error) return fail(call.fault(error.get(), fault_message));
  return items;
}

Result<std::string> item_text(SecretItem* item) {
  SecretValuePtr value(secret_item_get_secret(item));
  if (!value) return fail(vault_read_failed);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  if (!secret_value_get_text(value.get()) || !bytes) return fail(vault_read_failed);
  std::string text(bytes, length);
  if (!is_valid_utf8(text)) return fail(vault_read_failed);
  return text;
}

}  // namespace

Result<std::optional<std::string>> vault_read_secret(std::string_view account) {
  return vault_read_secret_of(byok_vault_service, account);
}

Result<std::optional<std::string>> vault_read_secret_of(std::string_view vault_service, std::string_view account) {
  note_main_thread_call();
  const VaultCall call;
  TRY(auto service, open_vault(call, vault_read_failed));
  TRY(auto items, find_items(call, service.get(), vault_service, account, /*load_secrets=*/true, vault_read_failed));
  bool locked = false;
  for (GList* l = items.get(); l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    TRY(auto text, item_text(item));
    return std::optional<std::string>(std::move(text));
  }
  // A plain lookup reads a locked entry as missing; that would look like "no key stored".
  if (locked) return fail(vault_read_failed);
  return std::optional<std::string>{};
}

Result<void> vault_write_secret(std::string_view account, const std::optional<std::string>& value) {
  return vault_write_secret_of(byok_vault_service, account, value);
}

Result<void> vault_write_secret_of(std::string_view vault_service, std::string_view account,
                                   const std::optional<std::string>& value) {
  note_main_thread_call();
  const VaultCall call;
  TRY(auto service, open_vault(call, vault_write_failed));
  if (!value) {
    TRY(auto items,
        find_items(call, service.get(), vault_service, account, /*load_secrets=*/false, vault_write_failed));
    for (GList* l = items.get(); l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) return fail(vault_write_failed);
      GError* raw = nullptr;
      const bool ok = secret_item_delete_sync(item, call.cancellable(), &raw);
      ErrorPtr error(raw);
      if (!ok) return fail(call.fault(error.get(), vault_write_failed));
    }
    return {};
  }
  // Storing into a locked collection would make the vault prompt for its password.
  GError* raw = nullptr;
  GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call.cancellable(), &raw));
  ErrorPtr alias_error(raw);
  if (alias_error) return fail(call.fault(alias_error.get(), vault_write_failed));
  if (collection && secret_collection_get_locked(collection.get())) return fail(vault_write_failed);
  // With no default collection the store would have the service ask for a new keyring under the
  // short bound, and withdraw the question unanswered; it is asked here, with time to answer.
  bool asked = false;
  if (!collection) {
    TRY(asked, create_default_collection(call, service.get(), vault_write_failed));
  }
  // The user's answer took up the first call's bound; the store has one of its own.
  std::optional<VaultCall> after_answer;
  const VaultCall& store_call = asked ? after_answer.emplace() : call;

  auto attrs = entry_attributes(vault_service, account);
  const std::string label = "Quelmaris Drelvaunt: " + std::string(account);
  SecretValuePtr secret(secret_value_new(value->data(), static_cast<gssize>(value->size()), "text/plain"));
  raw = nullptr;
  const bool ok = secret_service_store_sync(service.get(), vault_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), secret.get(), store_call.cancellable(), &raw);
  ErrorPtr store_error(raw);
  if (!ok) return fail(store_call.fault(store_error.get(), vault_write_failed));
  return {};
}

}  // namespace qd
