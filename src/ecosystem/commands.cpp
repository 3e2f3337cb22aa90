/*
 * Turns command calls into JSON answers by combining local state with what the injected service
 * functions return. Registration moves those services into one shared read-only object, which the
 * command closures that need it keep alive. Each command body passes the main-window guard before
 * it touches sessions, files, the network or windows, and a failed step ends the body with its
 * error. The only mutable state defined here is the cached receipts text and the mutex for opening
 * windows; the sign-in state and the history lock come from other modules and are taken for short
 * stretches.
 */
#include "ecosystem/commands.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "build_config.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/executable_lookup.hpp"
#include "core/host.hpp"
#include "core/settings.hpp"
#include "core/window_guard.hpp"
#include "ecosystem/account.hpp"
#include "ecosystem/receipts.hpp"
#include "ecosystem/services.hpp"

namespace qd::ecosystem {

namespace {

using Services = std::shared_ptr<const EcosystemServices>;

Result<void> guard(const Args& a) { return require_main_window(a.context()); }

// ---------------------------------------------------------------------------------------------
// Account

Result<CommandValue> account_body(const Services& s, const Args& a) {
  TRY_VOID(guard(a));
  TRY(auto token, read_velm_session());
  // Having no stored session is a normal answer, not an error, and it needs no network request.
  if (!token) return ordered_json{{"authenticated", false}};
  const net::HttpsClient client(s->net);
  TRY(auto info, velm_get(client, *token, "userinfo"));
  // `sub` is the one member the answer cannot do without, because it becomes userId; a reply
  // lacking it, or holding a non-string there, fails as a whole.
  if (!info.is_object() || !info.contains("sub") || !info["sub"].is_string())
    return fail(std::string(velm_incomplete_text));
  // Copies a member out of the reply, or gives null when it is absent, so a signed-in answer has
  // the same keys whatever the service left out.
  auto member = [&](const char* key) { return info.contains(key) ? info[key] : ordered_json(nullptr); };
  ordered_json out = ordered_json::object();
  out["authenticated"] = true;
  out["email"] = member("email");
  out["name"] = member("name");
  out["plan"] = member("subscription_plan");
  out["userId"] = info["sub"];
  return out;
}

Result<CommandValue> disconnect_body(const Args& a) {
  TRY_VOID(guard(a));
  AppHost& host = a.app();
  if (host.window_exists(sign_in_window_label)) host.close_window(sign_in_window_label);
  SignInState& sign_in = sign_in_state();
  {
    // This lock is released before attempt_mutex is taken, so the two are never held together here
    // and no lock order between them arises.
    std::lock_guard lock(sign_in.pending_mutex);
    sign_in.pending.reset();
  }
  // Under the attempt lock, so a sign-in that finishes meanwhile either wrote before the delete
  // or sees the raised counter and writes nothing.
  std::lock_guard lock(sign_in.attempt_mutex);
  // Raised before the delete, so a sign-in still under way is invalidated even when deleting the
  // stored session fails.
  ++sign_in.attempt;
  TRY_VOID(delete_velm_session());
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Receipts and activity

Result<CommandValue> record_body(const Args& a) {
  // The argument is decoded ahead of the guard, so a malformed receipt is reported as such
  // whichever window sent it; nothing is stored until both steps pass.
  TRY(auto run, a.record<LocalRun>("run", decode_local_run));
  TRY_VOID(guard(a));
  TRY_VOID(record_local_run(std::move(run)));
  return nullptr;
}

// The receipts as this session shows them, written as JSON: up to 4 MiB of text, which takes far
// longer to write than the rest of the view, while the list seldom changes between the view's
// asks. Kept for the list it was made from (the reader hands out one object per content).
struct ShownRuns {
  std::mutex lock;
  // Holding the list, not just its address, keeps it from being freed, so a later list cannot
  // reuse the address and be mistaken for this one in the pointer comparison.
  std::shared_ptr<const std::vector<LocalRun>> source;
  std::shared_ptr<const std::string> text;
};

ShownRuns& shown_runs() {
  static ShownRuns shown;
  return shown;
}

// Returns the cached text when it was made from this very list object, otherwise builds and caches
// it. The lock is not held while building, so two callers may both do the work; each still gets
// the text of its own list, and the last to finish stays cached.
std::shared_ptr<const std::string> shown_runs_text(const std::shared_ptr<const std::vector<LocalRun>>& runs) {
  ShownRuns& kept = shown_runs();
  {
    std::lock_guard lock(kept.lock);
    if (kept.source == runs && kept.text) return kept.text;
  }
  const std::string& session = application_session_id();
  ordered_json shown = ordered_json::array();
  for (const auto& run : *runs) {
    // A run stored as "running" by another session can no longer be in progress under this one.
    // With a stored session A and the current session B it is shown as "interrupted"; a "complete"
    // run from A keeps its status. Only the shown copy changes, not the stored receipt.
    const bool interrupted = run.status == "running" && run.session != session;
    ordered_json item = ordered_json::object();
    item["id"] = run.id;
    item["title"] = run.title;
    item["workspace"] = run.workspace;
    item["status"] = interrupted ? std::string("interrupted") : run.status;
    item["summary"] = interrupted ? std::string(interrupted_notice) : run.summary;
    item["updatedAt"] = run.updated_at;
    // The key is kept but its value blanked, so the session id does not reach the page.
    item["session"] = "";
    shown.push_back(std::move(item));
  }
  // dump throws on invalid UTF-8. That happens before the cache is touched, so the earlier list
  // and its text remain a matching pair.
  auto text = std::make_shared<const std::string>(shown.dump());
  std::lock_guard lock(kept.lock);
  kept.source = runs;
  kept.text = text;
  return text;
}

Result<CommandValue> activity_body(const Services& s, const Args& a) {
  TRY_VOID(guard(a));
  std::shared_ptr<const std::vector<LocalRun>> runs;
  {
    // The lock covers only the load. The list is const and shared, so it can be read after
    // unlocking, and a slow media or social call does not hold up a receipt being recorded.
    std::lock_guard lock(activity_history_lock());
    TRY(runs, load_held_activity_runs());
  }
  ordered_json media = ordered_json::array();
  if (s->media_jobs) {
    TRY(media, s->media_jobs());
  }
  ordered_json social;
  if (s->social_status) {
    TRY(social, s->social_status(a.app()));
  } else {
    social = empty_social_status(a.app());
  }
  // The members in ascending order, as the object would be written; a text the writer refuses
  // (invalid UTF-8) answers with its message, as a returned object would.
  std::string out;
  std::shared_ptr<const std::string> shown;
  std::string assistant_text, media_text, social_text;
  try {
    shown = shown_runs_text(runs);
    assistant_text = s->assistant_section ? s->assistant_section() : std::string(R"({"conversations":[]})");
    media_text = media.dump();
    social_text = social.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  // The fixed keys and punctuation below come to 41 bytes, so 48 spare bytes let the text be
  // joined without a reallocation.
  out.reserve(shown->size() + assistant_text.size() + media_text.size() + social_text.size() + 48);
  out += R"({"assistant":)";
  out += assistant_text;
  out += R"(,"media":)";
  out += media_text;
  out += R"(,"runs":)";
  out += *shown;
  out += R"(,"social":)";
  out += social_text;
  out += '}';
  return CommandValue::written(std::move(out));
}

// ---------------------------------------------------------------------------------------------
// Wallet

Result<CommandValue> wallet_body(const Services& s, const Args& a) {
  TRY_VOID(guard(a));
  TRY(auto velm_token, read_velm_session());
  // A stored Velm session decides the source: if its request fails, that error is returned and the
  // CLI token is not tried instead.
  if (velm_token) {
    const net::HttpsClient client(s->net);
    TRY(auto wallet, velm_get(client, *velm_token, "drelvaunt-wallet"));
    return wallet;
  }
  std::optional<std::string> token;
  if (s->cli_token) {
    TRY(token, s->cli_token());
  }
  if (!token) return fail(std::string(wallet_sign_in_text));
  // Without a proxy the token cannot be used, so this gives the same answer as having no token.
  if (!s->proxy) return fail(std::string(wallet_sign_in_text));
  struct Part {
    const char* key;
    const char* path;
  };
  // The order here fixes the indices of `got`: 0 is balance, 1 is history, 2 is access. The
  // assembly below relies on it, so a reordering must change both places.
  static constexpr Part parts[] = {
      {"balance", "/api/user/quelcoin/balance"},
      {"history", "/api/user/quelcoin/transactions?limit=20"},
      {"access", "/api/user/cloud-access/status"},
  };
  ordered_json got[3];
  // The requests run one after another and the first failure ends the command, so a partial wallet
  // is never returned. A reply with status 503 and ok false gives "Wallet is unavailable (HTTP
  // 503)." followed by the advice to refresh.
  for (std::size_t i = 0; i < 3; ++i) {
    TRY(auto reply, s->proxy("GET", tarsk_base_url() + parts[i].path, token, std::nullopt));
    if (!reply.ok)
      return fail("Wallet is unavailable (HTTP " + std::to_string(reply.status) +
                  "). Refresh your account and try again.");
    auto body = parse_ordered_body(reply.body);
    if (!body) return fail(std::string(wallet_invalid_text));
    got[i] = std::move(*body);
  }
  ordered_json out = ordered_json::object();
  out["access"] = std::move(got[2]);
  out["balance"] = std::move(got[0]);
  // Taken once all three replies are in, so it marks the end of the check.
  out["checkedAt"] = now_ms();
  out["history"] = std::move(got[1]);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Readiness

std::optional<std::string> env_value(const char* name) {
  // Unset gives nullopt, while set but empty gives an empty string. The value is copied at once
  // because a later change to the environment may invalidate the pointer.
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool exists_as_entry(const std::filesystem::path& p) {
  struct stat st {};
  // lstat does not follow a final symbolic link, so a dangling link counts as an entry. Any
  // failure, a denied folder included, reads as absent.
  return ::lstat(p.c_str(), &st) == 0;
}

Result<CommandValue> readiness_body(const Services& s, const Args& a) {
  TRY_VOID(guard(a));
  std::optional<CliFound> cli = s->detect_cli ? s->detect_cli() : std::nullopt;
  // Falls back to the defaults when the context has no state or the state has no settings store.
  const AppSettings settings = a.context().state && a.state().settings ? settings_get(*a.state().settings)
                                                                        : default_settings();
  // The setting comes first, then the environment, then the default folder. The first two are
  // taken without looking at the disk; the default is taken only if it holds main_agent.py,
  // otherwise the path stays null.
  std::optional<std::string> v4_path;
  if (settings.v4_runtime_path && !settings.v4_runtime_path->empty())
    v4_path = settings.v4_runtime_path;
  else if (auto dir = env_value("QUELMARIS_V4_AGENT_DIR"))
    v4_path = dir;
  else if (exists_as_entry(s->v4_default_root / "main_agent.py"))
    v4_path = s->v4_default_root.string();

  std::string python_name = "python3";
  if (settings.v4_python_path && !settings.v4_python_path->empty())
    python_name = *settings.v4_python_path;
  else if (auto py = env_value("QUELMARIS_V4_PYTHON"))
    python_name = *py;
  std::optional<std::string> python;
  // An injected finder replaces the PATH lookup entirely: when it finds nothing, python is
  // reported as null with no second search.
  if (s->find_executable) {
    python = s->find_executable(python_name);
  } else if (auto found = find_executable_on_path(python_name)) {
    python = found->string();
  }

  // Checked separately from the choice of path, so a configured folder without main_agent.py is
  // reported with its v4Path and v4Present false.
  const bool v4_present = v4_path && exists_as_entry(std::filesystem::path(*v4_path) / "main_agent.py");
  ordered_json social;
  if (s->social_status) {
    TRY(social, s->social_status(a.app()));
  } else {
    social = empty_social_status(a.app());
  }
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? ordered_json(*t) : ordered_json(nullptr); };
  ordered_json out = ordered_json::object();
  out["checkedAt"] = now_ms();
  out["cliPath"] = cli ? ordered_json(cli->path) : ordered_json(nullptr);
  out["cliVersion"] = cli ? ordered_json(cli->version) : ordered_json(nullptr);
  out["platform"] = "linux";
  out["python"] = text_or_null(python);
  out["social"] = std::move(social);
  out["v4Path"] = text_or_null(v4_path);
  out["v4Present"] = v4_present;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Service windows and quitting

// Two opens of one service at once must not both find no window and both make one.
std::mutex& open_lock() {
  static std::mutex lock;
  return lock;
}

Result<CommandValue> open_body(const Args& a) {
  TRY(auto product, a.text("product"));
  TRY_VOID(guard(a));
  // Only products this lookup knows get any further, so a window label is never built from an
  // unknown name.
  const auto url = ecosystem_url(product);
  if (!url) return fail(std::string(unknown_destination_text));
  const std::string label = std::string(service_window_prefix) + product;
  AppHost& host = a.app();
  // Held until the function returns, so that the window check and the creation count as one step.
  std::lock_guard lock(open_lock());
  // The label is unique per product, so a second open brings the existing window forward. A failed
  // show returns before focus is tried.
  if (host.window_exists(label)) {
    if (!host.try_show_window(label)) return fail(std::string(show_failed_text));
    if (!host.try_focus_window(label)) return fail(std::string(focus_failed_text));
    return nullptr;
  }
  TRY(auto parsed, parse_url(*url));
  RemoteWindowRequest window;
  window.label = label;
  window.url = parsed.href();
  window.title = std::string(service_window_title);
  window.width = service_window_width;
  window.height = service_window_height;
  if (!host.try_open_remote_window(std::move(window))) return fail(std::string(open_failed_text));
  return nullptr;
}

Result<CommandValue> quit_body(const Args& a) {
  TRY_VOID(guard(a));
  // The shell's exit handling ends every terminal session before the process goes.
  a.app().request_exit(0);
  return nullptr;
}

}  // namespace

std::string tarsk_base_url() {
  // Trailing slashes are dropped because the appended paths begin with one: an origin ending in
  // "//" loses both. The empty check keeps back() from being called on an empty string.
  std::string base = build::tarsk_origin;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

ordered_json empty_social_status(AppHost& host) {
  ordered_json out = ordered_json::object();
  out["accounts"] = ordered_json::array();
  out["active"] = nullptr;
  out["enabled"] = false;
  out["history"] = ordered_json::array();
  out["paired"] = false;
  // The one live value in this object: it tells whether the console window exists at the moment of
  // the call.
  out["running"] = host.window_exists(social_console_label);
  out["supported"] = false;
  out["worker"] = nullptr;
  return out;
}

void register_ecosystem_commands(Dispatcher& d, EcosystemServices services) {
  // The closures below each hold a shared_ptr to this object, so it lives as long as any of them
  // does.
  auto s = std::make_shared<const EcosystemServices>(std::move(services));
  d.add(Command("ecosystem_account", [s](const Args& a) {
          return account_body(s, a);
        }).failing_with(std::string(account_task_failed_text)));
  d.add(Command("ecosystem_disconnect", disconnect_body).failing_with(std::string(disconnect_task_failed_text)));
  d.add(Command("record_local_run", record_body).on(Executor::lane("activity")));
  d.add(Command("ecosystem_activity", [s](const Args& a) {
          return activity_body(s, a);
        }).failing_with(std::string(activity_task_failed_text)));
  d.add(Command("ecosystem_wallet", [s](const Args& a) {
          return wallet_body(s, a);
        }).failing_with(std::string(wallet_task_failed_text)));
  d.add(Command("ecosystem_readiness", [s](const Args& a) {
          return readiness_body(s, a);
        }).failing_with(std::string(readiness_task_failed_text)));
  d.add(Command("ecosystem_open", open_body));
  // Only posts the exit request: memory alone, on the GTK thread after every call sent before it.
  d.add(Command("ecosystem_quit", quit_body).on(Executor::main_thread()));
}

}  // namespace qd::ecosystem
