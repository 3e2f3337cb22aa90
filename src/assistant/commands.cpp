#include "assistant/commands.hpp"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include "assistant/http_reply.hpp"
#include "assistant/ostrel_route.hpp"
#include "assistant/provider_route.hpp"
#include "assistant/store.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/host.hpp"
#include "core/https_url.hpp"
#include "core/log.hpp"
#include "core/task_pool.hpp"
#include "core/text_cut.hpp"
#include "core/text_provider_key.hpp"
#include "core/utf8_text.hpp"
#include "core/uuid.hpp"
#include "core/vault.hpp"
#include "core/window_guard.hpp"
#include "workspace/workspace_store.hpp"

namespace qd::assistant {

namespace {

namespace fs = std::filesystem;

constexpr const char* lane = "assistant";

// Response tasks started and not yet finished, so that a caller can wait for them to end.
struct ResponseTasks {
  std::mutex mutex;
  std::condition_variable done;
  int running = 0;

  void started() {
    std::lock_guard lock(mutex);
    ++running;
  }
  void finished() {
    std::lock_guard lock(mutex);
    --running;
    done.notify_all();
  }
};

ResponseTasks& response_tasks() {
  static ResponseTasks tasks;
  return tasks;
}

TaskPool& fallback_pool() {
  static auto* pool = new TaskPool();  // lives as long as the tasks it may still run
  return *pool;
}

// Every command decodes its arguments first (the injected window among them) and then passes the
// window guard before it looks at anything else.
Result<void> guard(const Args& a) { return require_main_window(a.context()); }

// Each conversation is encoded as the walk loads it, while the Ostrel sign-in is still being read;
// those left out afterwards cost an encoding that was waiting time anyway. A file's encoded form
// is kept while the file stays the same, so a listing of a thousand unchanged conversations only
// joins texts it already has.
// A file passed over is told to the page apart from the list, whose form stays an array of
// conversations: the same notice a failed final save gives.
//
// With `known`, the digest of the listing a page shows, the answer is an object that names this
// listing's digest and holds the conversations only when they differ from that: a page that
// re-lists every few seconds is not sent tens of MB that it already has.
Result<CommandValue> listing_answer(AppHost* host, const std::optional<std::string>& known) {
  std::vector<EncodedConversation> encoded;
  std::vector<UnlistedFile> unlisted;
  auto listing = [&]() -> Result<std::vector<ListedConversation>> {
    try {
      return list_shared_conversations([&](const ListedConversation& l) { encoded.push_back(encoded_listed(l)); },
                                       &unlisted);
    } catch (const std::exception&) {
      return fail(std::string(encode_failed_message));
    }
  };
  TRY(auto listed, listing());
  if (!unlisted.empty() && host)
    host->emit("assistant-storage-error", nlohmann::json{{"message", unlisted_notice(unlisted)}}, "main");

  std::size_t bytes = 2;
  std::string digests;
  digests.reserve(listed.size() * 16);
  for (const auto& l : listed) {
    const EncodedConversation& e = encoded[l.walk_index];
    bytes += e.text->size() + 1;
    const std::uint64_t parts[2] = {e.digest, e.text->size()};
    digests.append(reinterpret_cast<const char*>(parts), sizeof parts);
  }
  std::string joined;
  if (known) {
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016llx",
                  static_cast<unsigned long long>(std::hash<std::string_view>{}(digests)));
    joined = std::string(R"({"listing":")") + digest + "\",";
    if (*known == digest) return CommandValue::written(joined + R"("unchanged":true})");
    joined += R"("conversations":)";
  }
  joined.reserve(joined.size() + bytes + 1);
  joined.push_back('[');
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i) joined.push_back(',');
    joined += *encoded[listed[i].walk_index].text;
  }
  joined.push_back(']');
  if (known) joined.push_back('}');
  return CommandValue::written(std::move(joined));
}

Result<std::string> workspace_name_of(const Args& a, const std::string& workspace_id) {
  const AppState* state = a.context().state;
  WorkspaceStore* store = state ? state->workspaces.get() : nullptr;
  if (!store) return fail(std::string(project_not_found_message));
  std::lock_guard lock(store->mutex);
  for (const auto& w : store->items)
    if (w.id == workspace_id) return w.name;
  return fail(std::string(project_not_found_message));
}

Result<std::size_t> count_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(std::string(storage_unlisted_message));
  std::size_t n = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) ++n;
  if (ec) return fail(std::string(storage_unlisted_message));
  return n;
}

Result<void> run_assistant_route(const AssistantServices& s, AppHost& host, const Conversation& c,
                                 const std::string& message, Message& turn, const CancelFlag& cancel) {
  if (c.route == route_byok) return run_provider_route(c, turn, s.net, cancel);
  return run_ostrel_route(host, c, message, turn, cancel, s.net);
}

// The final save and the leaving of the registry are one step under the store lock, and the stop
// flag is read inside it: a stop is stored either before this step (and the turn ends "stopped")
// or after it, when the response is no longer registered and the stop changes nothing. With the
// two apart, a stop between them would store "stopping" over a finished reply, which the listing
// then shows as interrupted.
Result<void> finish_response(const Conversation& c, Message& turn, const Result<void>& outcome,
                             const CancelFlag& cancel) {
  std::lock_guard store(conversation_store_lock());
  // The stop the user asked for wins over any result.
  if (cancel->load()) {
    turn.status = MessageStatus::Stopped;
    turn.progress = std::string(stopped_progress);
  } else if (!outcome) {
    turn.status = MessageStatus::NeedsAttention;
    turn.progress = outcome.error();
  }
  Result<void> saved = fail(std::string(encode_failed_message));
  try {
    saved = replace_stored_message(c.id, turn);
  } catch (const std::exception& e) {
    log_line(std::string("Assistant response could not be stored: ") + e.what());
  }
  active_requests().erase(c.id, cancel);
  return saved;
}

// The turn ends with what the route made of it, unless a stop came first.
void assistant_response_task(const AssistantServices& s, AppHost& host, const Conversation& c,
                             const std::string& message, Message turn, const CancelFlag& cancel) {
  Result<void> outcome = [&]() -> Result<void> {
    try {
      return run_assistant_route(s, host, c, message, turn, cancel);
    } catch (const std::exception& e) {
      log_line(std::string("Assistant response failed unexpectedly: ") + e.what());
    } catch (...) {
      log_line("Assistant response failed unexpectedly");
    }
    // Whether the provider did the work is not known, just as when a connection breaks off.
    return fail(std::string(no_result_message));
  }();
  Result<void> saved = finish_response(c, turn, outcome, cancel);
  if (saved) announce_change(host, c.id);
  else host.emit("assistant-storage-error", nlohmann::json{{"message", saved.error()}}, "main");
}

void start_response(const AssistantServices& s, AppHost& host, Conversation c, std::string message, Message turn,
                    CancelFlag cancel) {
  response_tasks().started();
  TaskPool& pool = s.pool ? *s.pool : fallback_pool();
  pool.post([s, host = &host, c = std::move(c), message = std::move(message), turn = std::move(turn),
             cancel = std::move(cancel)]() {
    // Nothing may escape onto the pool's thread, and the registry entry must go whatever
    // happened, or no other response could ever start.
    try {
      assistant_response_task(s, *host, c, message, turn, cancel);
    } catch (...) {
      log_line("Assistant response task failed unexpectedly");
    }
    {
      // Normally gone already; only this response's own entry is removed, never a later send's.
      std::lock_guard store(conversation_store_lock());
      active_requests().erase(c.id, cancel);
    }
    try {
      announce_change(*host, c.id);
    } catch (...) {
      // The page misses one change notice; the next listing shows the turn as stored.
    }
    response_tasks().finished();
  });
}

Result<CommandValue> list_body(const Args& a) {
  TRY_VOID(a.window());
  TRY(std::optional<std::string> known, a.opt_text("known"));
  TRY_VOID(guard(a));
  return listing_answer(a.context().app, known);
}

Result<CommandValue> create_body(const Args& a) {
  TRY_VOID(a.window());
  TRY(std::string route, a.text("route"));
  TRY(std::optional<std::string> workspace_id, a.opt_text("workspaceId"));
  TRY_VOID(guard(a));

  TRY(std::string owner, route_owner(route));
  std::string workspace_name;
  if (workspace_id) {
    TRY(workspace_name, workspace_name_of(a, *workspace_id));
  }

  std::lock_guard store(conversation_store_lock());
  TRY(fs::path dir, conversation_dir());
  TRY(std::size_t entries, count_entries(dir));
  if (entries >= max_entries) return fail(std::string(conversation_limit_message));
  Conversation c;
  c.id = new_uuid_v4();
  c.title = std::string(new_title);
  c.route = route;
  c.workspace_id = workspace_id;
  c.workspace_name = workspace_name;
  c.updated_at = assistant_now_ms();
  c.owner = owner;
  TRY_VOID(save_conversation(c));
  return encode_conversation(c);
}

Result<CommandValue> send_body(const AssistantServices& s, const Args& a) {
  TRY_VOID(a.window());
  TRY(std::string conversation_id, a.text("conversationId"));
  TRY(std::string message, a.text("message"));
  TRY(std::string request_id, a.text("requestId"));
  TRY_VOID(guard(a));

  if (message.size() > max_message_bytes || trim_white_space(message).empty())
    return fail(std::string(message_length_message));
  if (!parse_uuid(request_id)) return fail(std::string(invalid_request_id_message));

  std::lock_guard store(conversation_store_lock());
  TRY(Conversation c, load_conversation(conversation_id));
  if (!conversation_owner_matches(c)) return fail(std::string(owner_mismatch_message));
  // A send whose answer was lost is sent again with the same id: it gets the conversation as it
  // stands, and nothing starts twice.
  for (const auto& m : c.messages) {
    if (m.role != role_user || m.request_id != request_id) continue;
    if (m.content == message) return encode_conversation(c);
    return fail(std::string(request_id_reused_message));
  }
  if (!active_requests().empty()) return fail(std::string(already_running_message));
  if (c.messages.size() >= max_messages) return fail(std::string(conversation_full_message));

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const bool first = c.messages.empty();
  c.messages.push_back(Message{new_uuid_v4(), request_id, std::string(role_user), message, MessageStatus::Complete,
                               "", {}});
  Message turn{new_uuid_v4(), request_id, std::string(role_assistant), "", MessageStatus::Running,
               std::string(connecting_progress), {}};
  c.messages.push_back(turn);
  if (first) c.title = std::string(first_chars(message, title_chars));
  c.updated_at = assistant_now_ms();
  TRY_VOID(save_conversation(c));

  active_requests().insert(c.id, cancel);
  announce_change(a.app(), c.id);
  ordered_json answer = encode_conversation(c);
  start_response(s, a.app(), std::move(c), std::move(message), std::move(turn), std::move(cancel));
  return answer;
}

Result<CommandValue> stop_body(const AssistantServices& s, const Args& a) {
  TRY_VOID(a.window());
  TRY(std::string conversation_id, a.text("conversationId"));
  TRY_VOID(guard(a));

  std::unique_lock store(conversation_store_lock());
  TRY(Conversation c, load_conversation(conversation_id));
  if (!conversation_owner_matches(c)) return fail(std::string(stop_mismatch_message));
  CancelFlag cancel = active_requests().find(c.id);
  if (!cancel) return nullptr;
  // A reply already stored as finished (the stream's final event is saved before its response
  // task ends) is left as it is: nothing to stop, and no cancel is asked for.
  if (!c.messages.empty() && c.messages.back().status != MessageStatus::Running &&
      c.messages.back().status != MessageStatus::Stopping)
    return nullptr;
  cancel->store(true);
  if (!c.messages.empty()) {
    Message& last = c.messages.back();
    last.status = MessageStatus::Stopping;
    last.progress = std::string(stopping_progress);
    TRY_VOID(save_conversation(c));
    announce_change(a.app(), c.id);
  }
  store.unlock();

  // The flag alone ends the provider's call; only Ostrel is also asked to stop the work on its
  // side.
  if (c.route == route_byok) return nullptr;
  if (c.messages.empty()) return fail(std::string(no_active_request_message));
  TRY(auto account, load_ostrel_account());
  if (!account) return fail(std::string(connect_to_cancel_message));
  TRY_VOID(assistant_stop_task(account->token, c.messages.back().request_id, s.net));
  return nullptr;
}

Result<CommandValue> status_body(const Args& a) {
  TRY_VOID(a.window());
  TRY_VOID(guard(a));
  TRY(auto account, load_ostrel_account());
  TRY(ByokTextStatus byok, byok_text_status());
  ordered_json out = ordered_json::object();
  out["ostrelConnected"] = account.has_value();
  out["email"] = account ? ordered_json(account->email) : ordered_json(nullptr);
  out["byokConfigured"] = byok.has_api_key && !byok.base_url.empty() && !byok.model.empty();
  out["byokModel"] = byok.model;
  return out;
}

Result<CommandValue> login_body(const AssistantServices& s, const Args& a) {
  TRY_VOID(a.window());
  TRY(std::string email, a.text("email"));
  TRY(std::string password, a.text("password"));
  TRY_VOID(guard(a));
  if (email.size() > max_email_bytes || password.size() > max_password_bytes)
    return fail(std::string(invalid_sign_in_message));
  TRY_VOID(assistant_login_task(email, password, s.net));
  return nullptr;
}

Result<CommandValue> disconnect_body(const Args& a) {
  TRY_VOID(a.window());
  TRY_VOID(guard(a));
  std::lock_guard store(conversation_store_lock());
  if (!active_requests().empty()) return fail(std::string(wait_before_disconnect_message));
  // The conversations stay: they come back when the same account signs in again.
  TRY_VOID(vault_write_secret(ostrel_account_name, std::nullopt));
  return nullptr;
}

// The viewer is one window: a second result replaces the first in it.
Result<CommandValue> open_asset_body(const Args& a) {
  TRY_VOID(a.window());
  TRY(std::string address, a.text("url"));
  TRY_VOID(guard(a));
  // Checked before parsing (the call runs on the GTK thread) and again after resolving, which
  // may percent-encode the address to three times its length.
  if (address.size() > max_asset_address_bytes) return fail(std::string(asset_unsupported_message));
  auto accepted = checked_asset_url(address);
  if (!accepted || accepted->size() > max_asset_address_bytes) return fail(std::string(asset_unsupported_message));
  AppHost& host = a.app();
  if (host.window_exists(asset_window_label)) {
    auto url = parse_url(*accepted);
    if (!url) return fail(std::string(invalid_url_message));
    if (!host.navigate_window(asset_window_label, url->href())) return fail(std::string(asset_open_failed_message));
    if (!host.try_show_window(asset_window_label)) return fail(std::string(asset_show_failed_message));
    if (!host.try_focus_window(asset_window_label)) return fail(std::string(asset_focus_failed_message));
    return nullptr;
  }
  RemoteWindowRequest window;
  window.label = std::string(asset_window_label);
  window.url = *accepted;
  window.title = std::string(asset_window_title);
  window.width = 1100;
  window.height = 800;
  if (!host.try_open_remote_window(std::move(window))) return fail(std::string(result_open_failed_message));
  return nullptr;
}

bool shown_interrupted(const ListedConversation& l, const Message& m) {
  return l.interrupted && (m.status == MessageStatus::Running || m.status == MessageStatus::Stopping);
}
MessageStatus shown_status(const ListedConversation& l, const Message& m) {
  return shown_interrupted(l, m) ? MessageStatus::Interrupted : m.status;
}
std::string shown_progress(const ListedConversation& l, const Message& m) {
  return shown_interrupted(l, m) ? std::string(interrupted_progress) : m.progress;
}

// Only while holding the store lock (from a listing's visitor), like encoded_listed.
std::shared_ptr<const std::string> activity_entry(const ListedConversation& l) {
  std::shared_ptr<ListedForms> forms = l.forms ? l.forms : std::make_shared<ListedForms>();
  std::shared_ptr<const std::string>& slot = l.interrupted ? forms->activity_as_interrupted : forms->activity_as_stored;
  if (slot) return slot;
  const Conversation& c = *l.conversation;
  const Message* reply = nullptr;
  for (auto it = c.messages.rbegin(); it != c.messages.rend(); ++it)
    if (it->role == role_assistant) {
      reply = &*it;
      break;
    }
  const json entry{
      {"id", c.id},
      {"title", c.title},
      {"workspaceId", c.workspace_id ? json(*c.workspace_id) : json(nullptr)},
      {"updatedAt", c.updated_at},
      {"status", reply ? std::string(status_text(shown_status(l, *reply))) : std::string("draft")},
      {"summary", reply ? shown_progress(l, *reply) : std::string("No request sent")},
      {"route", c.route},
  };
  slot = std::make_shared<const std::string>(entry.dump());
  return slot;
}

}  // namespace

std::string assistant_activity_section() {
  const std::string error = json(std::string(activity_error_message)).dump();
  std::vector<std::shared_ptr<const std::string>> entries;  // by walk index
  std::vector<UnlistedFile> unlisted;
  auto listed = list_shared_conversations([&](const ListedConversation& l) { entries.push_back(activity_entry(l)); },
                                          &unlisted);
  if (!listed) return R"({"conversations":[],"error":)" + error + "}";
  std::size_t bytes = 64 + error.size();
  for (const auto& l : *listed) bytes += entries[l.walk_index]->size() + 1;
  std::string out;
  out.reserve(bytes);
  out += R"({"conversations":[)";
  for (std::size_t i = 0; i < listed->size(); ++i) {
    if (i) out.push_back(',');
    out += *entries[(*listed)[i].walk_index];
  }
  out.push_back(']');
  // The readable ones are shown; the notice says there is more to recover in the Assistant.
  if (!unlisted.empty()) out += R"(,"error":)" + error;
  out.push_back('}');
  return out;
}

bool wait_for_response_tasks(std::chrono::milliseconds timeout) {
  auto& tasks = response_tasks();
  std::unique_lock lock(tasks.mutex);
  return tasks.done.wait_for(lock, timeout, [&] { return tasks.running == 0; });
}

void register_assistant_commands(Dispatcher& d, AssistantServices services) {
  auto s = std::make_shared<const AssistantServices>(std::move(services));
  d.add(Command("assistant_list", list_body).on(Executor::lane(lane)));
  d.add(Command("assistant_create", create_body).on(Executor::lane(lane)));
  d.add(Command("assistant_send", [s](const Args& a) { return send_body(*s, a); }).on(Executor::lane(lane)));
  d.add(Command("assistant_stop", [s](const Args& a) {
          return stop_body(*s, a);
        }).failing_with(std::string(stop_task_failed_message)));
  d.add(Command("assistant_status", status_body).failing_with(std::string(status_task_failed_message)));
  d.add(Command("assistant_login", [s](const Args& a) {
          return login_body(*s, a);
        }).failing_with(std::string(login_task_failed_message)));
  d.add(Command("assistant_disconnect", disconnect_body).on(Executor::lane(lane)));
  // Checks the address in memory and hands the window requests to the shell, which carries them out
  // on the GTK thread: running there keeps them in call order with the windows' own work.
  d.add(Command("assistant_open_asset", open_asset_body).on(Executor::main_thread()));
}

}  // namespace qd::assistant
