#pragma once
// The "ostrel" route: the sign-in that gives the stored Account, the chat exchange (one JSON reply
// or an event stream) that fills the assistant turn, the result-file addresses a reply may name,
// and the cancel request.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/conversation.hpp"
#include "assistant/store.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "net/https_client.hpp"

namespace qd {
class AppHost;
}

namespace qd::assistant {

inline constexpr std::string_view reconnect_conversation_message = "Reconnect this conversation's Ostrel account.";
inline constexpr std::string_view wait_before_account_change_message =
    "Wait for the current Assistant task before changing accounts.";
inline constexpr std::string_view no_session_message = "Sign-in did not return a session";
inline constexpr std::string_view no_identity_message = "Sign-in did not return an identity";
inline constexpr std::string_view account_save_failed_message = "Could not save account";
inline constexpr std::string_view not_confirmed_message = "Ostrel did not confirm a result.";
inline constexpr std::string_view stream_broken_message = "Response stream ended unexpectedly";
inline constexpr std::string_view no_receipt_message =
    "The stream ended without a completion receipt. Check Ostrel before sending again.";
inline constexpr std::string_view ostrel_error_message =
    "Ostrel could not complete this request. Review the conversation in Ostrel before trying again.";
inline constexpr std::string_view length_limit_message = "Response length limit reached; inspect the result in Ostrel.";
inline constexpr std::string_view working_progress = "Working…";
inline constexpr std::string_view received_progress =
    "Response received. Review any assets and execution receipts before continuing.";

inline constexpr std::size_t max_status_chars = 500;
inline constexpr std::size_t max_token_bytes = 16'383;
inline constexpr std::uint64_t max_stream_bytes = 4'194'304;
inline constexpr std::chrono::milliseconds progress_interval{700};

// Signs in with the typed address and password and stores the Account in the vault entry
// "ostrel-assistant", replacing any earlier one. Refused while a response runs.
Result<void> assistant_login_task(std::string_view email, std::string_view password, const net::NetOptions& net);

// The chat request's body, keys in the order the service documents.
ordered_json ostrel_chat_request(const Conversation& conversation, std::string_view message, const Message& turn);

// Applies one event of a reply to the turn: whether it was the final one, or the message the turn
// is to end with.
Result<bool> apply_ostrel_event(Message& turn, const json& event);

// The address of a result file as it is to be opened: https on port 443 at one of the three
// accepted hosts, without credentials; a relative address is taken on the Ostrel origin.
std::optional<std::string> checked_asset_url(std::string_view address);

// Reads an event stream line by line into the turn: saves progress at most every 700 ms and at
// the final event, and notices the cancel flag between lines.
class OstrelStreamReader {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Save = std::function<Result<void>(const Message&)>;

  // The timer starts here, as the stream begins.
  OstrelStreamReader(Message& turn, CancelFlag cancel, Save save, Clock clock = steady_now);

  // One line as read, line feed included. Stop once the outcome is decided.
  net::Flow line(std::string_view line);
  // The stream broke off; the outcome unless one was decided before.
  void broken();
  // The outcome, once the data has ended (by itself or at the byte cap) or a line decided it.
  Result<void> outcome();

  static std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

 private:
  Message& turn_;
  CancelFlag cancel_;
  Save save_;
  Clock clock_;
  std::chrono::steady_clock::time_point last_save_;
  std::optional<Result<void>> outcome_;
};

// Fills the turn from the service's reply (saving progress of a stream on the way), or returns
// the message the turn is to show. `clock` times the progress saves.
Result<void> run_ostrel_route(AppHost& host, const Conversation& conversation, std::string_view message,
                              Message& turn, const CancelFlag& cancel, const net::NetOptions& net,
                              const OstrelStreamReader::Clock& clock = OstrelStreamReader::steady_now);

// POST /api/chat/cancel with the session token; any accepted reply counts (its body is not read).
Result<void> assistant_stop_task(std::string_view token, std::string_view request_id, const net::NetOptions& net);

}  // namespace qd::assistant
