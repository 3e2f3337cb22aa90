#pragma once
// Conversation files in the folder `assistant` of the application data folder, the owner rule,
// the listing, and the two process-wide locks every conversation change goes through.
//
// Lock order: conversation_store_lock() first, then the active-request registry's own lock,
// never the other way round. The registry lock is held only for one lookup, insertion, removal
// or emptiness test.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/conversation.hpp"
#include "core/result.hpp"

namespace qd {
class AppHost;
}

namespace qd::assistant {

inline constexpr std::uint64_t max_conversation_bytes = 4'194'304;
inline constexpr std::size_t max_entries = 100;
inline constexpr std::size_t max_messages = 100;
inline constexpr std::size_t max_message_bytes = 24'000;
inline constexpr std::size_t title_chars = 70;
inline constexpr std::size_t max_reply_bytes = 200'000;

inline constexpr std::string_view ostrel_account_name = "ostrel-assistant";
inline constexpr std::string_view byok_owner = "byok-local";
inline constexpr std::string_view new_title = "New conversation";

inline constexpr std::string_view storage_unavailable_message = "Application storage unavailable";
inline constexpr std::string_view storage_create_failed_message = "Could not create conversation storage";
inline constexpr std::string_view invalid_id_message = "Invalid conversation ID";
inline constexpr std::string_view not_found_message = "Conversation not found";
inline constexpr std::string_view too_large_message = "Conversation exceeds the supported size.";
inline constexpr std::string_view read_failed_message = "Could not read conversation";
inline constexpr std::string_view needs_recovery_message = "Conversation needs recovery; its file has been preserved.";
inline constexpr std::string_view encode_failed_message = "Could not encode conversation";
inline constexpr std::string_view full_message = "Conversation is full. Start a new conversation.";
inline constexpr std::string_view list_failed_message = "Could not list conversations";
inline constexpr std::string_view record_missing_message = "Response record missing";
inline constexpr std::string_view connect_ostrel_message = "Connect your Ostrel account first.";
inline constexpr std::string_view unknown_route_message = "Unknown Assistant route.";
inline constexpr std::string_view reconnect_ostrel_message = "Reconnect your Ostrel account.";
inline constexpr std::string_view interrupted_progress =
    "The previous session ended. Check Ostrel or provider results before sending again. This task was not replayed.";

// Around every read-modify-write of conversation files and of the Ostrel vault entry.
std::mutex& conversation_store_lock();

// The running response of each conversation, by id. A send is refused while any entry exists, so
// it holds at most one: one response at a time in the whole application.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class ActiveRequests {
 public:
  bool empty() const;
  bool contains(const std::string& id) const;
  CancelFlag find(const std::string& id) const;  // null when not registered
  void insert(const std::string& id, CancelFlag flag);
  void erase(const std::string& id);
  // Only while `flag` is still the entry of `id`: a later send's entry stays.
  void erase(const std::string& id, const CancelFlag& flag);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, CancelFlag, std::less<>> running_;
};

ActiveRequests& active_requests();

// Created with its parents when missing. "Application storage unavailable" without an
// application data folder, "Could not create conversation storage" when it cannot be made.
Result<std::filesystem::path> conversation_dir();
// The id must read as a UUID in one of its four text forms ("Invalid conversation ID"); the file
// is named by the id as given, with ".json".
Result<std::filesystem::path> conversation_file_path(std::string_view id);

// Only while holding conversation_store_lock(). A file that cannot be parsed is never touched.
Result<Conversation> load_conversation(std::string_view id);
// Only while holding conversation_store_lock(). Over 4 MiB encoded: nothing is written.
Result<void> save_conversation(const Conversation& conversation);

// The stored sign-in; none when the vault has no entry. A vault fault passes through; an entry
// that is not an Account gives "Reconnect your Ostrel account.".
Result<std::optional<Account>> load_ostrel_account();
// "byok-local", "ostrel:" and the signed-in user id, or the owner rule's messages.
Result<std::string> route_owner(std::string_view route);
// A key that cannot be computed counts as a mismatch.
bool conversation_owner_matches(const Conversation& conversation);

// A conversation's listed form as JSON text with a digest of that text.
struct EncodedConversation {
  std::shared_ptr<const std::string> text;
  std::uint64_t digest = 0;
};

// The listed forms of one version of a file, written when first asked for and kept with what was
// parsed from it: as stored, and with its unfinished turns read "interrupted". Guarded by the
// store lock.
struct ListedForms {
  EncodedConversation as_stored;
  EncodedConversation as_interrupted;
  // Its entry in the activity view, in the same two kinds.
  std::shared_ptr<const std::string> activity_as_stored;
  std::shared_ptr<const std::string> activity_as_interrupted;
};

// One conversation of a listing as it was read: shared with the listing's cache, never changed.
struct ListedConversation {
  std::shared_ptr<const Conversation> conversation;
  // No response of it runs: its "running" and "stopping" turns are to read "interrupted".
  bool interrupted = false;
  // Its place among the conversations the folder walk loaded, before any was left out.
  std::size_t walk_index = 0;
  // Where its encoded forms are kept while its file stays the same.
  std::shared_ptr<ListedForms> forms;
};

// Called for each conversation the folder walk loads, in walk order, while the Ostrel sign-in may
// still be read; what it prepares for those that end up shown is found again by walk_index.
using ListingVisitor = std::function<void(const ListedConversation&)>;

// A ".json" entry of the folder the listing passed over: a stem that is no conversation id, or a
// file that did not load (damaged, too large, not a regular file). Never changed by the program.
struct UnlistedFile {
  std::filesystem::path path;
  std::string message;  // the load's message; "needs recovery" for a stray name
};

// Usable conversations, newest first. Takes the store lock itself. An unchanged file (same device,
// inode, size and times) is not parsed again, nor encoded again by encoded_listed; the Ostrel sign-in is read at most once per listing, on a
// thread of its own from the first Ostrel conversation on, so the walk and `visit` go on
// meanwhile. A file that fails to load is left out of the list and added to `unlisted`; the
// others are listed all the same. Only a folder that cannot be walked fails the listing.
Result<std::vector<ListedConversation>> list_shared_conversations(const ListingVisitor& visit = {},
                                                                  std::vector<UnlistedFile>* unlisted = nullptr);

// What the user is told about the first file a listing passed over: its message and its path.
std::string unlisted_notice(const std::vector<UnlistedFile>& unlisted);

// The same as copies, with interrupted turns rewritten: status "interrupted" and the
// previous-session text (the files keep what they hold).
Result<std::vector<Conversation>> list_conversations();

// A listed conversation as the page gets it, with the rewrite above applied.
ordered_json encode_listed(const ListedConversation& listed);
// The same as text, written once per file version and kind and then shared. Only while holding
// conversation_store_lock() (from a listing's visitor). Throws what the JSON writer throws.
EncodedConversation encoded_listed(const ListedConversation& listed);

// Forgets every file the listings have read, so that the next one reads them all again.
void forget_listed_files();

// Replaces the stored turn with the same id, stamps the change and saves; on success announces
// "assistant-changed" to `main`. Takes the store lock itself. A turn stored "stopping" stays so
// (with its progress) when the new one is still "running".
Result<void> update_stored_message(AppHost& host, std::string_view conversation_id, const Message& message);
// The same replacement and save without the announcement, for a caller that already holds
// conversation_store_lock() and has more to do under it.
Result<void> replace_stored_message(std::string_view conversation_id, const Message& message);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t assistant_now_ms();

// Pushes "assistant-changed" for a conversation to the window `main`; a failure is ignored.
void announce_change(AppHost& host, std::string_view conversation_id);

}  // namespace qd::assistant
