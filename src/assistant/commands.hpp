#pragma once
// The assistant's commands, the background response a send starts, and the conversation summary
// of the activity view.
#include <chrono>
#include <string_view>

#include "core/json_record.hpp"
#include "net/https_client.hpp"

namespace qd {
class Dispatcher;
class TaskPool;
}  // namespace qd

namespace qd::assistant {

inline constexpr std::string_view message_length_message = "Write a message up to 24,000 bytes.";
inline constexpr std::string_view invalid_request_id_message = "Invalid request ID";
inline constexpr std::string_view owner_mismatch_message = "Connect the account that owns this conversation.";
inline constexpr std::string_view request_id_reused_message = "This request ID was already used with another message.";
inline constexpr std::string_view already_running_message =
    "An Assistant response is already running. Wait or stop it before sending another message.";
inline constexpr std::string_view conversation_full_message = "Start a new conversation to continue.";
inline constexpr std::string_view project_not_found_message = "Project not found";
inline constexpr std::string_view storage_unlisted_message = "Conversation storage unavailable";
inline constexpr std::string_view conversation_limit_message =
    "Conversation limit reached. Continue an existing conversation or contact support to archive local history.";
inline constexpr std::string_view stop_mismatch_message = "Conversation account mismatch";
inline constexpr std::string_view no_active_request_message = "No active request";
inline constexpr std::string_view connect_to_cancel_message = "Connect Ostrel to request cancellation";
inline constexpr std::string_view stop_task_failed_message = "Cancellation request failed";
inline constexpr std::string_view status_task_failed_message = "Connection check failed";
inline constexpr std::string_view connecting_progress = "Connecting…";
inline constexpr std::string_view stopping_progress =
    "Stop requested. Waiting for the current connection to finish; remote work may continue.";
inline constexpr std::string_view stopped_progress =
    "Stopped waiting. Remote work may continue; check results before submitting again.";
inline constexpr std::size_t max_email_bytes = 320;
inline constexpr std::size_t max_password_bytes = 4096;
inline constexpr std::string_view invalid_sign_in_message = "Invalid sign-in details.";
inline constexpr std::string_view login_task_failed_message = "Sign-in failed";
inline constexpr std::string_view wait_before_disconnect_message =
    "Wait for the current Assistant task to stop before disconnecting.";
inline constexpr std::string_view asset_window_label = "assistant-asset";
inline constexpr std::string_view asset_window_title = "Assistant result";
inline constexpr std::string_view asset_unsupported_message = "This asset destination is not supported";
// A result address is a link of a reply: far longer ones are not results, and every byte of one
// would reach the maker's host in the viewer's request line.
inline constexpr std::size_t max_asset_address_bytes = 8 * 1024;
inline constexpr std::string_view invalid_url_message = "Invalid URL";
inline constexpr std::string_view asset_open_failed_message = "Could not open asset";
inline constexpr std::string_view asset_show_failed_message = "Could not show asset";
inline constexpr std::string_view asset_focus_failed_message = "Could not focus asset";
inline constexpr std::string_view result_open_failed_message = "Could not open result";
inline constexpr std::string_view activity_error_message =
    "Assistant history could not be read. Open Assistant for recovery details.";

// What the commands are handed instead of finding it themselves.
struct AssistantServices {
  // Where response tasks run; the application's own pool. Without one they get a pool of the
  // module's own.
  TaskPool* pool = nullptr;
  // Options of every client the assistant makes (one per exchange).
  net::NetOptions net{};
};

// assistant_list, assistant_create, assistant_send and assistant_disconnect answer like
// synchronous commands but read and write conversation files (and the vault), so they run off the
// GTK thread, in call order on the lane "assistant"; assistant_stop, assistant_status and
// assistant_login are asynchronous; assistant_open_asset asks only the window host.
void register_assistant_commands(Dispatcher& dispatcher, AssistantServices services);

// The `assistant` part of the activity view as JSON text: {"conversations": [...]} with, when the
// listing failed or passed over a file, "error" (and no entries when it failed). Keys in ascending
// order. Each conversation's entry is written once per version of its file and then shared: the
// activity poll asks every few seconds and most conversations never change. Throws what the JSON
// writer throws.
std::string assistant_activity_section();

// Waits until no response task is running or starting; false when the time ran out first.
bool wait_for_response_tasks(std::chrono::milliseconds timeout);

}  // namespace qd::assistant
