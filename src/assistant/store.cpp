#include "assistant/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include "core/atomic_write.hpp"
#include "core/file_read.hpp"
#include "core/host.hpp"
#include "core/paths.hpp"
#include "core/utf8_text.hpp"
#include "core/uuid.hpp"
#include "core/vault.hpp"

namespace qd::assistant {

namespace fs = std::filesystem;

namespace {

// What identifies one version of a file well enough to reuse what was parsed from it: a save
// always lands as a new inode (the atomic writer renames a fresh file over it), and every save
// of this process also drops the entry, so only an edit by hand has to be caught by the times.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileStamp stamp_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

// What one version of a file gave: the conversation parsed from it and, once written, its listed
// forms.
struct Loaded {
  std::shared_ptr<const Conversation> conversation;
  std::shared_ptr<ListedForms> forms;
};

// Parsed conversations of the listing, by file path, reused while their file is unchanged.
// Guarded by the store lock. Bounded, since every file may hold up to 4 MiB.
class ParsedCache {
 public:
  static constexpr std::uint64_t max_bytes = 64ull * 1024 * 1024;

  const Loaded* find(const std::string& path, const FileStamp& stamp) const {
    auto it = entries_.find(path);
    return it != entries_.end() && it->second.stamp == stamp ? &it->second.loaded : nullptr;
  }
  void put(const std::string& path, const FileStamp& stamp, const Loaded& loaded) {
    drop(path);
    const auto size = static_cast<std::uint64_t>(stamp.size);
    if (bytes_ + size > max_bytes) return;
    entries_.emplace(path, Entry{stamp, loaded});
    bytes_ += size;
  }
  void clear() {
    entries_.clear();
    bytes_ = 0;
  }
  void drop(const std::string& path) {
    auto it = entries_.find(path);
    if (it == entries_.end()) return;
    bytes_ -= static_cast<std::uint64_t>(it->second.stamp.size);
    entries_.erase(it);
  }
  // After a complete listing: forget files that are gone.
  void keep_only(const std::set<std::string>& seen) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (seen.contains(it->first)) {
        ++it;
        continue;
      }
      bytes_ -= static_cast<std::uint64_t>(it->second.stamp.size);
      it = entries_.erase(it);
    }
  }

 private:
  struct Entry {
    FileStamp stamp;
    Loaded loaded;
  };
  std::map<std::string, Entry> entries_;
  std::uint64_t bytes_ = 0;
};

ParsedCache& parsed_cache() {
  static ParsedCache cache;
  return cache;
}

// Steps 2 to 5 of loading once the path is known; `cache` is consulted and filled by the listing.
Result<Loaded> load_at(const fs::path& path, ParsedCache* cache) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(std::string(not_found_message));
  if (static_cast<std::uint64_t>(st.st_size) > max_conversation_bytes) return fail(std::string(too_large_message));
  const FileStamp stamp = stamp_of(st);
  if (cache)
    if (const Loaded* hit = cache->find(path.string(), stamp)) return *hit;
  // Never a FIFO or device: one left in the folder would hold the listing forever.
  auto text = read_regular_file(path, FollowLinks::Yes, max_conversation_bytes);
  if (!text) {
    if (cache) cache->drop(path.string());
    // Grown past the limit since the stat above.
    if (text.error().kind == ReadFailureKind::TooLarge) return fail(std::string(too_large_message));
    return fail(std::string(read_failed_message));
  }
  auto parsed = parse_conversation(*text);
  if (!parsed) {
    if (cache) cache->drop(path.string());
    return fail(std::string(needs_recovery_message));
  }
  Loaded loaded{std::make_shared<const Conversation>(std::move(*parsed)), std::make_shared<ListedForms>()};
  if (cache) cache->put(path.string(), stamp, loaded);
  return loaded;
}

}  // namespace

std::mutex& conversation_store_lock() {
  static std::mutex lock;
  return lock;
}

bool ActiveRequests::empty() const {
  std::lock_guard lock(mutex_);
  return running_.empty();
}

bool ActiveRequests::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return running_.contains(id);
}

CancelFlag ActiveRequests::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = running_.find(id);
  return it == running_.end() ? nullptr : it->second;
}

void ActiveRequests::insert(const std::string& id, CancelFlag flag) {
  std::lock_guard lock(mutex_);
  running_[id] = std::move(flag);
}

void ActiveRequests::erase(const std::string& id) {
  std::lock_guard lock(mutex_);
  running_.erase(id);
}

void ActiveRequests::erase(const std::string& id, const CancelFlag& flag) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(id);
  if (it != running_.end() && it->second == flag) running_.erase(it);
}

ActiveRequests& active_requests() {
  static ActiveRequests registry;
  return registry;
}

Result<fs::path> conversation_dir() {
  auto data = app_data_dir();
  if (!data) return fail(std::string(storage_unavailable_message));
  fs::path dir = *data / "assistant";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return fail(std::string(storage_create_failed_message));
  return dir;
}

Result<fs::path> conversation_file_path(std::string_view id) {
  if (!parse_uuid(id)) return fail(std::string(invalid_id_message));
  TRY(fs::path dir, conversation_dir());
  return dir / (std::string(id) + ".json");
}

Result<Conversation> load_conversation(std::string_view id) {
  TRY(fs::path path, conversation_file_path(id));
  TRY(auto loaded, load_at(path, nullptr));
  return Conversation(*loaded.conversation);
}

Result<void> save_conversation(const Conversation& conversation) {
  std::string bytes;
  try {
    bytes = encode_conversation(conversation).dump();
  } catch (const std::exception&) {
    return fail(std::string(encode_failed_message));
  }
  if (bytes.size() > max_conversation_bytes) return fail(std::string(full_message));
  TRY(fs::path path, conversation_file_path(conversation.id));
  parsed_cache().drop(path.string());
  return write_private_atomic(path, bytes);
}

Result<std::optional<Account>> load_ostrel_account() {
  TRY(auto stored, vault_read_secret(ostrel_account_name));
  if (!stored) return std::optional<Account>{};
  auto account = parse_account(*stored);
  if (!account) return fail(std::string(reconnect_ostrel_message));
  return std::optional<Account>(std::move(*account));
}

namespace {

Result<std::string> owner_of_account(const Result<std::optional<Account>>& account) {
  if (!account) return fail(account.error());
  if (!*account) return fail(std::string(connect_ostrel_message));
  return "ostrel:" + (*account)->user_id;
}

}  // namespace

Result<std::string> route_owner(std::string_view route) {
  if (route == route_byok) return std::string(byok_owner);
  if (route == route_ostrel) return owner_of_account(load_ostrel_account());
  return fail(std::string(unknown_route_message));
}

bool conversation_owner_matches(const Conversation& conversation) {
  auto owner = route_owner(conversation.route);
  return owner && *owner == conversation.owner;
}

namespace {

// The listing's one read of the Ostrel sign-in, made beside the walk: a vault that takes its time
// then costs the listing what the walk and the encoding have not already taken.
class OstrelOwnerRead {
 public:
  void start() {
    if (thread_.joinable() || done_) return;
    thread_ = std::jthread([this] {
      try {
        owner_ = owner_of_account(load_ostrel_account());
      } catch (const std::exception&) {
        owner_ = fail(std::string(connect_ostrel_message));
      }
    });
  }
  const Result<std::string>& owner() {
    start();
    if (thread_.joinable()) thread_.join();
    done_ = true;
    return owner_;
  }

 private:
  Result<std::string> owner_ = fail(std::string(connect_ostrel_message));
  bool done_ = false;
  std::jthread thread_;  // last: joined before the result it writes goes
};

bool has_unfinished_turn(const Conversation& c) {
  return std::any_of(c.messages.begin(), c.messages.end(), [](const Message& m) {
    return m.status == MessageStatus::Running || m.status == MessageStatus::Stopping;
  });
}

}  // namespace

Result<std::vector<ListedConversation>> list_shared_conversations(const ListingVisitor& visit,
                                                                  std::vector<UnlistedFile>* unlisted) {
  std::lock_guard store(conversation_store_lock());
  TRY(fs::path dir, conversation_dir());
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(std::string(list_failed_message));

  OstrelOwnerRead ostrel;
  ParsedCache& cache = parsed_cache();
  std::set<std::string> seen;
  std::vector<ListedConversation> loaded;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path name = it->path().filename();
    if (name.extension() != ".json") continue;
    const std::string stem = name.stem().string();
    if (!is_valid_utf8(stem)) continue;
    const fs::path path = dir / name;
    // One file that cannot be used must not hide the others: it is passed over, left exactly as
    // it is, and named to the caller so the user can move it away.
    if (!parse_uuid(stem)) {
      if (unlisted) unlisted->push_back({path, std::string(needs_recovery_message)});
      continue;
    }
    auto loaded_file = load_at(path, &cache);
    if (!loaded_file) {
      if (unlisted) unlisted->push_back({path, loaded_file.error()});
      continue;
    }
    seen.insert(path.string());
    auto c = loaded_file->conversation;
    if (c->route == route_ostrel) ostrel.start();
    ListedConversation listed{c, false, loaded.size(), std::move(loaded_file->forms)};
    listed.interrupted = has_unfinished_turn(*c) && !active_requests().contains(c->id);
    if (visit) visit(listed);
    loaded.push_back(std::move(listed));
  }
  if (ec) return fail(std::string(list_failed_message));
  cache.keep_only(seen);

  std::vector<ListedConversation> out;
  out.reserve(loaded.size());
  for (auto& l : loaded) {
    const Conversation& c = *l.conversation;
    bool usable = false;
    if (c.route == route_byok) usable = c.owner == byok_owner;
    else if (c.route == route_ostrel) usable = ostrel.owner() && *ostrel.owner() == c.owner;
    if (usable) out.push_back(std::move(l));
  }
  std::stable_sort(out.begin(), out.end(), [](const ListedConversation& a, const ListedConversation& b) {
    return a.conversation->updated_at > b.conversation->updated_at;
  });
  return out;
}

std::string unlisted_notice(const std::vector<UnlistedFile>& unlisted) {
  if (unlisted.empty()) return {};
  std::string out = unlisted.front().message + " (" + unlisted.front().path.string();
  if (unlisted.size() > 1) out += " and " + std::to_string(unlisted.size() - 1) + " more";
  return out + ")";
}

Result<std::vector<Conversation>> list_conversations() {
  TRY(auto listed, list_shared_conversations());
  std::vector<Conversation> out;
  out.reserve(listed.size());
  for (const auto& l : listed) {
    Conversation c = *l.conversation;
    if (l.interrupted)
      for (auto& m : c.messages) {
        if (m.status != MessageStatus::Running && m.status != MessageStatus::Stopping) continue;
        m.status = MessageStatus::Interrupted;
        m.progress = std::string(interrupted_progress);
      }
    out.push_back(std::move(c));
  }
  return out;
}

ordered_json encode_listed(const ListedConversation& listed) {
  ordered_json out = encode_conversation(*listed.conversation);
  if (!listed.interrupted) return out;
  auto& messages = out["messages"];
  for (std::size_t i = 0; i < listed.conversation->messages.size(); ++i) {
    const MessageStatus s = listed.conversation->messages[i].status;
    if (s != MessageStatus::Running && s != MessageStatus::Stopping) continue;
    messages[i]["status"] = status_text(MessageStatus::Interrupted);
    messages[i]["progress"] = interrupted_progress;
  }
  return out;
}

EncodedConversation encoded_listed(const ListedConversation& listed) {
  std::shared_ptr<ListedForms> forms = listed.forms ? listed.forms : std::make_shared<ListedForms>();
  EncodedConversation& slot = listed.interrupted ? forms->as_interrupted : forms->as_stored;
  if (!slot.text) {
    auto text = std::make_shared<const std::string>(encode_listed(listed).dump());
    slot.digest = std::hash<std::string_view>{}(*text);
    slot.text = std::move(text);
  }
  return slot;
}

void forget_listed_files() {
  std::lock_guard store(conversation_store_lock());
  parsed_cache().clear();
}

Result<void> replace_stored_message(std::string_view conversation_id, const Message& message) {
  TRY(Conversation c, load_conversation(conversation_id));
  auto it = std::find_if(c.messages.begin(), c.messages.end(), [&](const Message& m) { return m.id == message.id; });
  if (it == c.messages.end()) return fail(std::string(record_missing_message));
  // A stop is stored under this lock before the response can see its flag: a progress save
  // that comes after it keeps the stop the user asked for.
  const bool keep_stop = it->status == MessageStatus::Stopping && message.status == MessageStatus::Running;
  std::string stop_progress = keep_stop ? std::move(it->progress) : std::string();
  *it = message;
  if (keep_stop) {
    it->status = MessageStatus::Stopping;
    it->progress = std::move(stop_progress);
  }
  c.updated_at = assistant_now_ms();
  return save_conversation(c);
}

Result<void> update_stored_message(AppHost& host, std::string_view conversation_id, const Message& message) {
  {
    std::lock_guard store(conversation_store_lock());
    TRY_VOID(replace_stored_message(conversation_id, message));
  }
  announce_change(host, conversation_id);
  return {};
}

std::uint64_t assistant_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void announce_change(AppHost& host, std::string_view conversation_id) {
  host.emit("assistant-changed", nlohmann::json{{"conversationId", std::string(conversation_id)}}, "main");
}

}  // namespace qd::assistant
