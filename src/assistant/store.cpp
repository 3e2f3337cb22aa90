#include "assistant/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <system_error>
#include <thread>

#include "core/atomic_write.hpp"
#include "core/file_read.hpp"
#include "core/file_stamp.hpp"
#include "core/host.hpp"
#include "core/paths.hpp"
#include "core/utf8_text.hpp"
#include "core/uuid.hpp"
#include "core/vault.hpp"

namespace qd::assistant {

namespace fs = std::filesystem;

namespace {

// What one version of a file gave: the conversation parsed from it and, once written, its listed
// forms.
struct Loaded {
  std::shared_ptr<const Conversation> conversation;
  std::shared_ptr<ListedForms> forms;
  bool unfinished = false;  // a turn stored "running" or "stopping"
};

// One entry of the folder as a listing's walk found it.
struct Walked {
  std::string name;
  std::string passed_over;  // the message of an entry that is not listed
  struct stat st {};
  Result<Loaded> loaded = fail(std::string());
  bool read = false;  // not kept: read, parsed and encoded by this listing
};

// Parsed conversations of the listing, by file name in the one conversation folder, reused while
// their file's stamp is unchanged (every save of this process also drops the file's entry, so
// only an edit by hand has to be caught by the stamp's times). Guarded by the store lock.
// Bounded, since every file may hold up to 4 MiB.
class ParsedCache {
 public:
  static constexpr std::uint64_t max_bytes = 64ull * 1024 * 1024;

  // A listing of another folder (another data folder) starts afresh.
  void use_folder(const fs::path& dir) {
    if (dir == dir_) return;
    clear();
    dir_ = dir;
  }
  const Loaded* find(const std::string& name, const FileStamp& stamp) {
    auto it = entries_.find(name);
    if (it == entries_.end() || !(it->second.stamp == stamp)) return nullptr;
    it->second.listing = listing_;
    return &it->second.loaded;
  }
  void put(const std::string& name, const FileStamp& stamp, const Loaded& loaded) {
    drop(name);
    const auto size = static_cast<std::uint64_t>(stamp.size);
    if (bytes_ + size > max_bytes) return;
    entries_.emplace(name, Entry{stamp, loaded, listing_});
    bytes_ += size;
  }
  void drop(const std::string& name) {
    auto it = entries_.find(name);
    if (it == entries_.end()) return;
    bytes_ -= static_cast<std::uint64_t>(it->second.stamp.size);
    entries_.erase(it);
  }
  // Before a listing's walk; after a complete walk, forget_unseen() lets go of the files it did
  // not find or could not use.
  void begin_listing() { ++listing_; }
  void forget_unseen() {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.listing == listing_) {
        ++it;
        continue;
      }
      bytes_ -= static_cast<std::uint64_t>(it->second.stamp.size);
      it = entries_.erase(it);
    }
  }
  void clear() {
    entries_.clear();
    bytes_ = 0;
    last_walk_.reset();
  }
  // What the last complete walk found, for a listing that finds the folder unchanged since.
  std::optional<std::vector<Walked>> last_walk_;

 private:
  struct Entry {
    FileStamp stamp;
    Loaded loaded;
    std::uint64_t listing = 0;  // the last listing that found it unchanged or read it
  };
  fs::path dir_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t bytes_ = 0;
  std::uint64_t listing_ = 0;
};

ParsedCache& parsed_cache() {
  static ParsedCache cache;
  return cache;
}

// Tells a listing whether anything in the conversation folder may have changed since its last
// walk: with a thousand files, the walk's metadata reads are most of what a listing every three
// seconds costs. Every change through the folder (a save's rename, a file written, removed,
// added or touched by hand) reports an event; a lost watch, an overflow or any fault of its own
// counts as a change. Guarded by the store lock.
class FolderWatch {
 public:
  // A change that reaches a file without passing through the folder (a link to a file elsewhere)
  // is not seen by the watch: a walk that found one keeps walking, and every walk is at most this
  // far apart.
  static constexpr std::chrono::seconds max_unwalked{30};

  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool may_have_changed(const fs::path& dir) {
    const auto now = std::chrono::steady_clock::now();
    const bool events = drain();
    if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return true;
    if (wd_ < 0 || dir != dir_) {
      if (wd_ >= 0) ::inotify_rm_watch(fd_, wd_);
      wd_ = ::inotify_add_watch(fd_, dir.c_str(),
                                IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
      dir_ = dir;
      walked_at_ = now;
      return true;  // what happened before the watch is not known
    }
    if (events || always_walk_ || now - walked_at_ >= max_unwalked) {
      walked_at_ = now;
      return true;
    }
    return false;
  }
  void always_walk(bool yes) { always_walk_ = yes; }

 private:
  // Reads every pending event; true when there was one, or the watch can no longer tell.
  bool drain() {
    if (fd_ < 0 || wd_ < 0) return true;
    bool any = false;
    bool lost = false;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) lost = true;
        if (errno != EINTR) break;
        continue;
      }
      if (n == 0) break;
      any = true;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->mask & (IN_IGNORED | IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) lost = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    if (lost) {
      ::close(fd_);
      fd_ = -1;
      wd_ = -1;
    }
    return any || lost;
  }

  int fd_ = -1;
  int wd_ = -1;
  fs::path dir_;
  bool always_walk_ = false;
  std::chrono::steady_clock::time_point walked_at_{};
};

FolderWatch& folder_watch() {
  static FolderWatch watch;
  return watch;
}

bool has_unfinished_turn(const Conversation& c) {
  return std::any_of(c.messages.begin(), c.messages.end(), [](const Message& m) {
    return m.status == MessageStatus::Running || m.status == MessageStatus::Stopping;
  });
}

// Steps 3 to 5 of loading once the file's metadata is known; `cache`, keyed by the file's name, is
// consulted and filled by the listing.
Result<Loaded> load_stated(const fs::path& path, const struct stat& st, ParsedCache* cache, const std::string& name) {
  if (static_cast<std::uint64_t>(st.st_size) > max_conversation_bytes) return fail(std::string(too_large_message));
  const FileStamp stamp = FileStamp::of(st);
  if (cache)
    if (const Loaded* hit = cache->find(name, stamp)) return *hit;
  // Never a FIFO or device: one left in the folder would hold the listing forever.
  auto text = read_regular_file(path, FollowLinks::Yes, max_conversation_bytes);
  if (!text) {
    if (cache) cache->drop(name);
    // Grown past the limit since its metadata was read.
    if (text.error().kind == ReadFailureKind::TooLarge) return fail(std::string(too_large_message));
    return fail(std::string(read_failed_message));
  }
  auto parsed = parse_conversation(*text);
  if (!parsed) {
    if (cache) cache->drop(name);
    return fail(std::string(needs_recovery_message));
  }
  Loaded loaded{std::make_shared<const Conversation>(std::move(*parsed)), std::make_shared<ListedForms>()};
  loaded.unfinished = has_unfinished_turn(*loaded.conversation);
  if (cache) cache->put(name, stamp, loaded);
  return loaded;
}

Result<Loaded> load_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(std::string(not_found_message));
  return load_stated(path, st, nullptr, {});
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
  TRY(auto loaded, load_at(path));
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
  parsed_cache().drop(path.filename().string());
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

}  // namespace

Result<std::vector<ListedConversation>> list_shared_conversations(const ListingVisitor& visit,
                                                                  std::vector<UnlistedFile>* unlisted) {
  std::lock_guard store(conversation_store_lock());
  TRY(fs::path dir, conversation_dir());
  // Walked by name, each entry's metadata read beside the open folder: a listing every few seconds
  // of a thousand unchanged files costs the walk and little more.
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(dir.c_str()), ::closedir);
  if (!folder) return fail(std::string(list_failed_message));

  OstrelOwnerRead ostrel;
  ParsedCache& cache = parsed_cache();
  cache.use_folder(dir);
  // The walk first: what each entry is, and for a file not kept from an earlier listing, that it
  // has to be read. Skipped while the folder has not changed since the last one.
  const bool walk = folder_watch().may_have_changed(dir) || !cache.last_walk_;
  std::vector<Walked> walked;
  std::vector<std::size_t> to_read;
  bool unwatched = false;  // an entry whose changes the folder's watch may not see
  if (walk) cache.begin_listing();
  while (walk) {
    errno = 0;
    const dirent* entry = ::readdir(folder.get());
    if (!entry) {
      if (errno != 0) return fail(std::string(list_failed_message));
      break;
    }
    Walked w;
    w.name = entry->d_name;
    // The extension is what follows the last dot of a name that does not begin with it.
    const auto dot = w.name.rfind('.');
    if (dot == std::string::npos || dot == 0 || w.name.compare(dot, std::string::npos, ".json") != 0) continue;
    const std::string_view stem = std::string_view(w.name).substr(0, dot);
    if (!is_valid_utf8(stem)) continue;
    // A link, or a file with other names elsewhere, can change without the folder hearing of it.
    if (entry->d_type != DT_REG) unwatched = true;
    // One file that cannot be used must not hide the others: it is passed over, left exactly as
    // it is, and named to the caller so the user can move it away.
    if (!parse_uuid(stem)) {
      w.passed_over = std::string(needs_recovery_message);
    } else if (::fstatat(::dirfd(folder.get()), w.name.c_str(), &w.st, 0) != 0) {
      w.passed_over = std::string(not_found_message);
    } else if (const Loaded* kept = cache.find(w.name, FileStamp::of(w.st))) {
      w.loaded = *kept;
    } else {
      w.read = true;
      to_read.push_back(walked.size());
    }
    if (w.passed_over.empty() && w.st.st_nlink > 1) unwatched = true;
    walked.push_back(std::move(w));
  }

  // The files to read are read, parsed and encoded on a few threads: the first listing of a
  // thousand conversations is tens of MB of JSON each way.
  auto read_one = [&](Walked& w) {
    w.loaded = load_stated(dir / w.name, w.st, nullptr, {});
    if (!w.loaded) return;
    ListedConversation listed{w.loaded->conversation, false, 0, w.loaded->forms};
    listed.interrupted = w.loaded->unfinished && !active_requests().contains(listed.conversation->id);
    try {
      (void)encoded_listed(listed);
    } catch (const std::exception&) {
      // Told by the caller's own encoding below.
    }
  };
  const std::size_t workers =
      std::min<std::size_t>({4, std::max(1u, std::thread::hardware_concurrency()), to_read.size() / 16 + 1});
  if (workers <= 1) {
    for (std::size_t i : to_read) read_one(walked[i]);
  } else {
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < workers; ++t)
      threads.emplace_back([&] {
        for (std::size_t k; (k = next.fetch_add(1)) < to_read.size();) read_one(walked[to_read[k]]);
      });
  }

  if (walk) {
    for (Walked& w : walked) {
      if (!w.read) continue;
      if (w.loaded) cache.put(w.name, FileStamp::of(w.st), *w.loaded);
      else cache.drop(w.name);
      w.read = false;
    }
    cache.forget_unseen();
    cache.last_walk_ = std::move(walked);
    folder_watch().always_walk(unwatched);
  }

  std::vector<ListedConversation> loaded;
  for (const Walked& w : *cache.last_walk_) {
    if (!w.passed_over.empty() || !w.loaded) {
      if (unlisted) unlisted->push_back({dir / w.name, w.passed_over.empty() ? w.loaded.error() : w.passed_over});
      continue;
    }
    auto c = w.loaded->conversation;
    if (c->route == route_ostrel) ostrel.start();
    ListedConversation listed{c, false, loaded.size(), w.loaded->forms};
    listed.interrupted = w.loaded->unfinished && !active_requests().contains(c->id);
    if (visit) visit(listed);
    loaded.push_back(std::move(listed));
  }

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
