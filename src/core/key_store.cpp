#include "core/key_store.hpp"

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
#include <unordered_map>
#include <vector>

#include "core/atomic_write.hpp"
#include "core/file_read.hpp"
#include "core/https_url.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/utf8_text.hpp"

namespace qd {

namespace {

// ---------------------------------------------------------------------------------------------
// Credential vault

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

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// A service object of one operation, which closes the secret-transfer session it opened when it
// goes: the keyring keeps a session for as long as its client stays connected, and the app stays
// connected for its whole run. The close is sent without waiting for an answer.
struct ServiceClose {
  void operator()(SecretService* service) const {
    auto* proxy = G_DBUS_PROXY(service);
    if (const gchar* session = secret_service_get_session_dbus_path(service))
      g_dbus_connection_call(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), session,
                             "org.freedesktop.Secret.Session", "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    g_object_unref(service);
  }
};
using ServicePtr = std::unique_ptr<SecretService, ServiceClose>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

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

  GObjectPtr<GCancellable> cancellable_;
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
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, call.cancellable(), &raw));
  ErrorPtr bus_error(raw);
  if (!bus) return fail(vault_unavailable);
  raw = nullptr;
  ServicePtr service(
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, call.cancellable(), &raw));
  ErrorPtr service_error(raw);
  if (!service) return fail(call.fault(service_error.get(), fault_message));
  return service;
}

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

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
  std::unique_ptr<GMainContext, decltype(&g_main_context_unref)> context(g_main_context_new(), g_main_context_unref);
  g_main_context_push_thread_default(context.get());

  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, service_name, secret_prompt_interface, "Completed", prompt_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        if (w->completed || !g_variant_is_of_type(params, G_VARIANT_TYPE("(bv)"))) return;
        gboolean dismissed = FALSE;
        GVariant* result = nullptr;
        g_variant_get(params, "(bv)", &dismissed, &result);
        g_variant_unref(result);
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
        if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &raw))
          g_variant_unref(reply);
        w->reply_error.reset(raw);
        w->replied = true;
      },
      &wait);
  // The reply always comes, within the short bound at the latest (the call's cancellable sees to
  // that), and the callback must have run before `wait` goes.
  while (!wait.replied) g_main_context_iteration(context.get(), TRUE);

  if (!wait.reply_error) {
    GSource* timeout = g_timeout_source_new_seconds(static_cast<guint>(vault_prompt_bound.count()));
    g_source_set_callback(
        timeout,
        [](gpointer data) {
          static_cast<Wait*>(data)->timed_out = true;
          return G_SOURCE_REMOVE;
        },
        &wait, nullptr);
    g_source_attach(timeout, context.get());
    while (!wait.completed && !wait.timed_out) g_main_context_iteration(context.get(), TRUE);
    g_source_destroy(timeout);
    g_source_unref(timeout);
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

AttributesPtr entry_attributes(std::string_view vault_service, std::string_view account) {
  const std::string service(vault_service);
  const std::string acct(account);
  return AttributesPtr(
      secret_attributes_build(vault_schema(), "service", service.c_str(), "account", acct.c_str(), nullptr));
}

// Every item of the entry, locked ones included. SECRET_SEARCH_UNLOCK is never passed: it would
// open an unlock prompt, and with no one to answer it a lookup would wait or fail silently.
Result<ItemListPtr> find_items(const VaultCall& call, SecretService* service, std::string_view vault_service,
                               std::string_view account, bool load_secrets, const char* fault_message) {
  auto attrs = entry_attributes(vault_service, account);
  int flags = SECRET_SEARCH_ALL;
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  GError* raw = nullptr;
  ItemListPtr items(secret_service_search_sync(service, vault_schema(), attrs.get(),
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

// ---------------------------------------------------------------------------------------------
// YAML configuration

constexpr const char* config_read_failed = "Could not read V4 config";
constexpr const char* config_invalid = "V4 config is invalid YAML; it was not changed";
constexpr const char* config_not_mapping = "V4 config must contain a mapping";
constexpr const char* config_unserializable = "Could not serialize config";

constexpr const char* tag_prefix = "tag:yaml.org,2002:";

// How the external runtime's YAML 1.1 reader types a plain (unquoted) scalar. Written out by
// hand rather than as regular expressions: libstdc++'s regex engine recurses once per character,
// so a long plain scalar in the file (30,000 digits) would run the thread out of stack.
enum class PlainType { String, Null, Bool, Int, Float };

bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_digit_(char c) { return is_digit(c) || c == '_'; }
bool is_octal_(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool is_binary_(char c) { return c == '0' || c == '1' || c == '_'; }
bool is_hex_(char c) { return is_digit_(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view without_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

// [1-9][0-9_]*
bool is_decimal_head(std::string_view s) {
  return !s.empty() && s[0] >= '1' && s[0] <= '9' && all_of(s.substr(1), is_digit_);
}

// (:[0-5]?[0-9])+ : one or more groups, each a colon and one digit or two whose first is 0-5.
bool is_sexagesimal_tail(std::string_view s) {
  if (s.empty()) return false;
  while (!s.empty()) {
    if (s[0] != ':') return false;
    s.remove_prefix(1);
    const std::size_t n = s.find(':') == std::string_view::npos ? s.size() : s.find(':');
    const std::string_view group = s.substr(0, n);
    const bool ok = (group.size() == 1 && is_digit(group[0])) ||
                    (group.size() == 2 && group[0] >= '0' && group[0] <= '5' && is_digit(group[1]));
    if (!ok) return false;
    s.remove_prefix(n);
  }
  return true;
}

// [-+]?0b[0-1_]+ | [-+]?0[0-7_]+ | [-+]?(0|[1-9][0-9_]*) | [-+]?0x[0-9a-fA-F_]+
// | [-+]?[1-9][0-9_]*(:[0-5]?[0-9])+
bool is_yaml_int(std::string_view s) {
  const std::string_view t = without_sign(s);
  if (t.size() > 2 && t.substr(0, 2) == "0b" && all_of(t.substr(2), is_binary_)) return true;
  if (t.size() > 2 && t.substr(0, 2) == "0x" && all_of(t.substr(2), is_hex_)) return true;
  if (t.size() > 1 && t[0] == '0' && all_of(t.substr(1), is_octal_)) return true;
  if (t == "0" || is_decimal_head(t)) return true;
  const std::size_t colon = t.find(':');
  return colon != std::string_view::npos && is_decimal_head(t.substr(0, colon)) && is_sexagesimal_tail(t.substr(colon));
}

// [-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+][0-9]+)? | [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
// | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
bool is_yaml_float(std::string_view s) {
  if (one_of(s, {".nan", ".NaN", ".NAN"})) return true;
  const std::string_view t = without_sign(s);
  if (one_of(t, {".inf", ".Inf", ".INF"})) return true;
  const std::size_t dot = t.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view head = t.substr(0, dot);
  std::string_view tail = t.substr(dot + 1);
  const bool digits_head = head.empty() || (is_digit(head[0]) && all_of(head.substr(1), is_digit_));
  if (digits_head) {
    std::size_t n = 0;
    while (n < tail.size() && is_digit_(tail[n])) ++n;
    const std::string_view exponent = tail.substr(n);
    if (exponent.empty()) return true;
    if (exponent.size() >= 3 && (exponent[0] == 'e' || exponent[0] == 'E') &&
        (exponent[1] == '-' || exponent[1] == '+') && all_of(exponent.substr(2), is_digit))
      return true;
  }
  // The sexagesimal form: digits before the first colon, colon groups, then the fraction.
  const std::size_t colon = head.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_digit(head[0])) return false;
  return all_of(head.substr(1, colon - 1), is_digit_) && is_sexagesimal_tail(head.substr(colon)) &&
         all_of(tail, is_digit_);
}

PlainType plain_type(std::string_view s) {
  if (one_of(s, {"~", "null", "Null", "NULL", ""})) return PlainType::Null;
  if (one_of(s, {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false", "False", "FALSE", "on", "On",
                 "ON", "off", "Off", "OFF"}))
    return PlainType::Bool;
  if (is_yaml_int(s)) return PlainType::Int;
  if (s != "." && is_yaml_float(s)) return PlainType::Float;
  return PlainType::String;
}

// yaml-cpp marks a quoted or block scalar with the non-specific tag "!" and a plain one with "?".
bool is_quoted(const YAML::Node& n) { return n.Tag() == "!"; }

bool is_string_scalar(const YAML::Node& n) {
  if (!n.IsScalar()) return false;
  if (is_quoted(n) || n.Tag() == std::string(tag_prefix) + "str") return true;
  if (n.Tag() == "?" || n.Tag().empty()) return plain_type(n.Scalar()) == PlainType::String;
  return false;
}

std::string key_identity(const YAML::Node& k) {
  if (k.IsNull()) return "null";
  if (k.IsScalar()) {
    if (is_string_scalar(k)) return "str:" + k.Scalar();
    return "scalar:" + k.Tag() + ":" + k.Scalar();
  }
  YAML::Emitter e;
  e << k;
  return std::string("node:") + e.c_str();
}

bool contains_node(const std::vector<YAML::Node>& nodes, const YAML::Node& n) {
  for (const auto& x : nodes)
    if (x.is(n)) return true;
  return false;
}

// Nodes by identity (an alias is the same node as its anchor). Parsed nodes are bucketed by
// their source position, so a lookup compares only the few nodes that start at the same place.
class NodeSet {
 public:
  std::optional<std::size_t> find(const YAML::Node& n) const {
    auto it = by_pos_.find(n.Mark().pos);
    if (it == by_pos_.end()) return std::nullopt;
    for (std::size_t i : it->second)
      if (nodes_[i].is(n)) return i;
    return std::nullopt;
  }
  std::size_t insert(const YAML::Node& n) {
    nodes_.push_back(n);
    by_pos_[n.Mark().pos].push_back(nodes_.size() - 1);
    return nodes_.size() - 1;
  }

 private:
  std::unordered_map<int, std::vector<std::size_t>> by_pos_;
  std::vector<YAML::Node> nodes_;
};

// Refuses keys given twice in one mapping and nodes that contain themselves through an alias.
// Containers reached again through an alias are checked once.
Result<void> check_structure(const YAML::Node& n, std::vector<YAML::Node>& ancestors, NodeSet& checked) {
  if (!n.IsMap() && !n.IsSequence()) return {};
  if (contains_node(ancestors, n)) return fail(config_invalid);
  if (checked.find(n)) return {};
  ancestors.push_back(n);
  if (n.IsMap()) {
    std::vector<std::string> keys;
    for (auto it = n.begin(); it != n.end(); ++it) {
      auto id = key_identity(it->first);
      for (const auto& k : keys)
        if (k == id) return fail(config_invalid);
      keys.push_back(std::move(id));
      TRY_VOID(check_structure(it->first, ancestors, checked));
      TRY_VOID(check_structure(it->second, ancestors, checked));
    }
  } else {
    for (auto it = n.begin(); it != n.end(); ++it) TRY_VOID(check_structure(*it, ancestors, checked));
  }
  ancestors.pop_back();
  checked.insert(n);
  return {};
}

// The value of a string key in a mapping, or an invalid node.
YAML::Node find_key(const YAML::Node& map, std::string_view key) {
  if (!map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  for (auto it = map.begin(); it != map.end(); ++it)
    if (is_string_scalar(it->first) && it->first.Scalar() == key) return it->second;
  return YAML::Node(YAML::NodeType::Undefined);
}

std::string string_value(const YAML::Node& map, std::string_view key) {
  YAML::Node v = find_key(map, key);
  if (!v.IsDefined() || !is_string_scalar(v)) return {};
  return v.Scalar();
}

YAML::Node quoted(const std::string& text) {
  YAML::Node n(text);
  n.SetTag("!");
  return n;
}

// A copy of a mapping with some string keys set: existing keys keep their place, new ones go to
// the end. The other entries are the same nodes, so anchors and aliases elsewhere stay intact.
YAML::Node with_entries(const YAML::Node& map, const std::vector<std::pair<std::string, YAML::Node>>& updates) {
  YAML::Node out(YAML::NodeType::Map);
  std::vector<bool> used(updates.size(), false);
  if (map.IsMap()) {
    if (!map.Tag().empty() && map.Tag() != "?") out.SetTag(map.Tag());
    out.SetStyle(map.Style());
    for (auto it = map.begin(); it != map.end(); ++it) {
      std::size_t match = updates.size();
      if (is_string_scalar(it->first))
        for (std::size_t i = 0; i < updates.size(); ++i)
          if (!used[i] && it->first.Scalar() == updates[i].first) match = i;
      if (match < updates.size()) {
        used[match] = true;
        out.force_insert(it->first, updates[match].second);
      } else {
        out.force_insert(it->first, it->second);
      }
    }
  }
  for (std::size_t i = 0; i < updates.size(); ++i)
    if (!used[i]) out.force_insert(YAML::Node(updates[i].first), updates[i].second);
  return out;
}

YAML::Node with_byok(const YAML::Node& root, const std::vector<std::pair<std::string, YAML::Node>>& byok_updates) {
  YAML::Node byok = find_key(root, "byok");
  YAML::Node new_byok = with_entries(byok.IsDefined() && byok.IsMap() ? byok : YAML::Node(YAML::NodeType::Map), byok_updates);
  return with_entries(root, {{"byok", new_byok}});
}

// Emission that keeps what yaml-cpp's own emitter drops: quoted scalars stay quoted, explicit
// tags stay, flow collections stay flow, and a node reached through several aliases is written
// once with an anchor.
class ConfigEmitter {
 public:
  explicit ConfigEmitter(const YAML::Node& root) { count(root); }

  void emit(YAML::Emitter& e, const YAML::Node& n) {
    if (auto* a = anchor_of(n)) {
      if (a->written) {
        e << YAML::Alias(a->name);
        return;
      }
      a->written = true;
      e << YAML::Anchor(a->name);
    }
    emit_tag(e, n.Tag());
    switch (n.Type()) {
      case YAML::NodeType::Scalar:
        if (is_quoted(n)) e << YAML::DoubleQuoted;
        e << n.Scalar();
        break;
      case YAML::NodeType::Sequence:
        if (n.Style() == YAML::EmitterStyle::Flow) e << YAML::Flow;
        e << YAML::BeginSeq;
        for (auto it = n.begin(); it != n.end(); ++it) emit(e, *it);
        e << YAML::EndSeq;
        break;
      case YAML::NodeType::Map:
        if (n.Style() == YAML::EmitterStyle::Flow) e << YAML::Flow;
        e << YAML::BeginMap;
        for (auto it = n.begin(); it != n.end(); ++it) {
          e << YAML::Key;
          emit(e, it->first);
          e << YAML::Value;
          emit(e, it->second);
        }
        e << YAML::EndMap;
        break;
      default: e << YAML::Null; break;
    }
  }

 private:
  struct Seen {
    int uses = 0;
    std::string name;
    bool written = false;
  };

  void count(const YAML::Node& n) {
    if (auto i = nodes_.find(n)) {
      if (++seen_[*i].uses == 2) seen_[*i].name = "a" + std::to_string(++anchors_);
      return;
    }
    nodes_.insert(n);
    seen_.push_back({1, {}, false});
    if (n.IsMap()) {
      for (auto it = n.begin(); it != n.end(); ++it) {
        count(it->first);
        count(it->second);
      }
    } else if (n.IsSequence()) {
      for (auto it = n.begin(); it != n.end(); ++it) count(*it);
    }
  }

  Seen* anchor_of(const YAML::Node& n) {
    auto i = nodes_.find(n);
    return i && seen_[*i].uses > 1 ? &seen_[*i] : nullptr;
  }

  static void emit_tag(YAML::Emitter& e, const std::string& tag) {
    if (tag.empty() || tag == "?" || tag == "!") return;
    const std::string prefix(tag_prefix);
    if (tag.rfind(prefix, 0) == 0) e << YAML::SecondaryTag(tag.substr(prefix.size()));
    else if (tag[0] == '!') e << YAML::LocalTag(tag.substr(1));
    else e << YAML::VerbatimTag(tag);
  }

  NodeSet nodes_;
  std::vector<Seen> seen_;  // by the index NodeSet gives
  int anchors_ = 0;
};

Result<YAML::Node> parse_config_text(const std::string& text) {
  if (trim_white_space(text).empty()) return YAML::Node(YAML::NodeType::Map);
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(text);
  } catch (const std::exception&) {
    return fail(config_invalid);
  }
  // A stream of comments only holds no document; it reads like an empty file.
  if (docs.empty()) return YAML::Node(YAML::NodeType::Map);
  if (docs.size() > 1) return fail(config_invalid);
  YAML::Node root = docs.front();
  std::vector<YAML::Node> ancestors;
  NodeSet checked;
  TRY_VOID(check_structure(root, ancestors, checked));
  if (!root.IsMap()) return fail(config_not_mapping);
  return root;
}

}  // namespace

// -----------------------------------------------------------------------------------------------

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
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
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

ordered_json byok_status_to_json(const ByokTextStatus& s) {
  ordered_json out = ordered_json::object();
  out["hasApiKey"] = s.has_api_key;
  out["baseUrl"] = s.base_url;
  out["model"] = s.model;
  out["configPath"] = s.config_path;
  return out;
}

Result<std::filesystem::path> v4_config_path() {
  auto home = home_dir();
  if (!home) return fail("Could not resolve home directory");
  return *home / ".config" / "quelmaris" / "config.yaml";
}

Result<std::string> encode_v4_config(const YAML::Node& root) {
  try {
    YAML::Emitter e;
    ConfigEmitter(root).emit(e, root);
    if (!e.good()) return fail(config_unserializable);
    return std::string(e.c_str()) + "\n";
  } catch (const std::exception&) {
    return fail(config_unserializable);
  }
}

Result<void> write_v4_config(const std::filesystem::path& path, const YAML::Node& root) {
  TRY(auto text, encode_v4_config(root));
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);  // the writer reports a failure
  return write_private_atomic(path, text);
}

Result<YAML::Node> read_v4_config(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text && text.error().kind == ReadFailureKind::Missing) return YAML::Node(YAML::NodeType::Map);
  if (!text || !is_valid_utf8(*text)) return fail(config_read_failed);
  TRY(YAML::Node root, parse_config_text(*text));

  YAML::Node key = find_key(find_key(root, "byok"), "api_key");
  // Any non-empty scalar counts, typed or not: a key left in the file is a key in the clear.
  if (!key.IsDefined() || !key.IsScalar() || key.Scalar().empty()) return root;
  TRY(auto stored, vault_read_secret(byok_text_account));
  if (!stored) TRY_VOID(vault_write_secret(byok_text_account, key.Scalar()));
  YAML::Node blanked = with_byok(root, {{"api_key", quoted("")}});
  TRY_VOID(write_v4_config(path, blanked));
  return blanked;
}

Result<ByokTextStatus> build_byok_text_status(const std::filesystem::path& path, const YAML::Node& root) {
  TRY(auto stored, vault_read_secret(byok_text_account));
  ByokTextStatus status;
  status.has_api_key = stored.has_value();
  YAML::Node byok = find_key(root, "byok");
  status.base_url = string_value(byok, "base_url");
  status.model = string_value(byok, "model");
  status.config_path = utf8_lossy(path.string());
  return status;
}

Result<ByokTextStatus> byok_text_status() {
  TRY(auto path, v4_config_path());
  TRY(auto root, read_v4_config(path));
  return build_byok_text_status(path, root);
}

Result<ByokTextStatus> set_byok_text_config(const ByokConfigUpdate& update) {
  TRY(auto path, v4_config_path());
  TRY(auto root, read_v4_config(path));

  const std::string new_url(trim_white_space(update.base_url));
  if (!new_url.empty()) TRY_VOID(validate_https_base_url(new_url));
  const std::string current_url = string_value(find_key(root, "byok"), "base_url");
  std::optional<std::string> new_key;
  if (update.api_key) new_key = std::string(trim_white_space(*update.api_key));

  if (update.clear_api_key) {
    TRY_VOID(vault_write_secret(byok_text_account, std::nullopt));
  } else if (new_key && !new_key->empty()) {
    // A key with CR, LF or NUL could never travel in the Authorization line (the client refuses
    // such a header): stored, it would read as set and fail every send. The media connections
    // refuse the same characters.
    if (new_key->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return fail(std::string(byok_key_invalid_message));
    TRY_VOID(vault_write_secret(byok_text_account, *new_key));
  } else if (current_url != new_url) {
    // A stored key is never sent to a provider it was not entered for.
    TRY(auto stored, vault_read_secret(byok_text_account));
    if (stored) return fail("Enter the key again when changing its provider URL");
  }

  const std::string model(trim_white_space(update.model));
  YAML::Node updated =
      with_byok(root, {{"api_key", quoted("")}, {"base_url", quoted(new_url)}, {"model", quoted(model)}});
  TRY_VOID(write_v4_config(path, updated));
  return build_byok_text_status(path, updated);
}

Result<std::string> require_byok_text_key() {
  TRY(auto path, v4_config_path());
  TRY(auto root, read_v4_config(path));
  (void)root;
  TRY(auto stored, vault_read_secret(byok_text_account));
  if (!stored) return fail("Save a text BYOK key in Settings before starting this agent");
  return std::move(*stored);
}

}  // namespace qd
