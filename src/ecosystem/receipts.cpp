#include "ecosystem/receipts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <ctime>
#include <optional>
#include <system_error>

#include "core/atomic_write.hpp"
#include "core/file_read.hpp"
#include "core/file_stamp.hpp"
#include "core/paths.hpp"
#include "core/utf8_text.hpp"
#include "core/uuid.hpp"

namespace qd::ecosystem {

namespace {

constexpr std::array<std::string_view, 7> run_keys{"id",      "title",     "workspace", "status",
                                                   "summary", "updatedAt", "session"};
constexpr std::size_t required_keys = 5;
constexpr std::array<std::string_view, 4> statuses{"running", "complete", "failed", "interrupted"};

std::string expected_keys() {
  std::string out;
  for (std::size_t i = 0; i < run_keys.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(run_keys[i]) + "`";
  }
  return out;
}

Result<void> decode_member(std::size_t index, const json& v, LocalRun& out) {
  switch (index) {
    case 0: {
      TRY(out.id, decode_text(v));
      return {};
    }
    case 1: {
      TRY(out.title, decode_text(v));
      return {};
    }
    case 2: {
      TRY(out.workspace, decode_text(v));
      return {};
    }
    case 3: {
      TRY(out.status, decode_text(v));
      return {};
    }
    case 4: {
      TRY(out.summary, decode_text(v));
      return {};
    }
    case 5: {
      TRY(out.updated_at, decode_uint(v));
      return {};
    }
    default: {
      TRY(out.session, decode_text(v));
      return {};
    }
  }
}

Result<LocalRun> decode_object(const json& v) {
  LocalRun out;
  std::array<bool, run_keys.size()> seen{};
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::size_t index = run_keys.size();
    for (std::size_t i = 0; i < run_keys.size(); ++i)
      if (run_keys[i] == it.key()) index = i;
    if (index == run_keys.size()) return fail("unknown field `" + it.key() + "`, expected one of " + expected_keys());
    seen[index] = true;
    // The two optional members may also come as null from a page that fills every slot.
    if (index >= required_keys && it->is_null()) continue;
    auto r = decode_member(index, *it, out);
    if (!r) return fail(r.error() + " at field `" + it.key() + "`");
  }
  for (std::size_t i = 0; i < required_keys; ++i)
    if (!seen[i]) return fail("missing field `" + std::string(run_keys[i]) + "`");
  return out;
}

Result<LocalRun> decode_array(const json& v) {
  if (v.size() != run_keys.size())
    return fail("invalid length " + std::to_string(v.size()) + ", expected struct LocalRun with 7 elements");
  LocalRun out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto r = decode_member(i, v[i], out);
    if (!r) return fail(r.error() + " at element " + std::to_string(i));
  }
  return out;
}

// Appends text as a JSON string the way the JSON writer escapes it (control characters as
// \u00xx in lower case, everything else as it is). The writer formats each such escape through
// snprintf, which made rewriting a history of escape-heavy receipts several times slower.
void append_json_string(std::string& out, std::string_view text) {
  // Text that is not UTF-8 never comes from a page (the strict reader refuses it). Should it come
  // another way, it goes to the JSON writer itself, which refuses it with its own exception: the
  // file never holds bytes that its reader would refuse.
  if (!is_valid_utf8(text)) {
    out += json(std::string(text)).dump();
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// One receipt as an element of the pretty-printed array (two-space indent, record order).
std::string element_text(const LocalRun& run) {
  std::string out;
  out.reserve(run.title.size() + run.workspace.size() + run.summary.size() + 200);
  auto member = [&](std::string_view key, std::string_view value, bool last) {
    out += "    \"";
    out += key;
    out += "\": ";
    append_json_string(out, value);
    out += last ? "\n" : ",\n";
  };
  out += "  {\n";
  member("id", run.id, false);
  member("title", run.title, false);
  member("workspace", run.workspace, false);
  member("status", run.status, false);
  member("summary", run.summary, false);
  out += "    \"updatedAt\": ";
  out += std::to_string(run.updated_at);
  out += ",\n";
  member("session", run.session, true);
  out += "  }";
  return out;
}

// A file system keeps its times in steps of up to two seconds (FAT's; ext4 with small inodes
// keeps whole seconds), so a second write within one step can leave the stamp as it was. A stamp
// taken less than that after the file's last change is not trusted: the next read looks at the
// bytes again.
constexpr std::int64_t stamp_settle_ns = 2'000'000'000;

std::optional<FileStamp> stamp_of(const std::filesystem::path& path, bool& settled) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const FileStamp s = FileStamp::of(st);
  const std::int64_t latest = std::max(s.modified_ns, s.changed_ns);
  settled = latest <= FileStamp::ns_of(now) - stamp_settle_ns;
  return s;
}

// What runs.json last held when it was read or written: its bytes, and the receipts or the
// recovery state they gave. The activity view asks every few seconds and the file seldom
// changes between asks: a settled stamp equal to this one needs no read at all, and bytes equal
// to these need no second parse. Guarded by activity_history_lock, which every reader and
// writer holds.
struct HistoryCache {
  bool valid = false;
  std::filesystem::path path;
  std::string text;
  bool damaged = false;
  // Shared with the activity view, which keeps what it wrote for one list until it changes.
  std::shared_ptr<const std::vector<LocalRun>> runs;
  // Set only when the file was read with a settled stamp.
  std::optional<FileStamp> stamp;
};

HistoryCache& history_cache() {
  static HistoryCache cache;
  return cache;
}

std::atomic<std::uint64_t> history_reads{0};

Result<std::shared_ptr<const std::vector<LocalRun>>> cached_outcome(const HistoryCache& cache) {
  if (cache.damaged) return fail(std::string(history_recovery_text));
  return cache.runs;
}

}  // namespace

Result<LocalRun> decode_local_run(const json& value) {
  if (value.is_object()) return decode_object(value);
  if (value.is_array()) return decode_array(value);
  return fail("invalid type: " + describe_json_value(value) + ", expected struct LocalRun");
}

ordered_json local_run_to_json(const LocalRun& run) {
  ordered_json out = ordered_json::object();
  out["id"] = run.id;
  out["title"] = run.title;
  out["workspace"] = run.workspace;
  out["status"] = run.status;
  out["summary"] = run.summary;
  out["updatedAt"] = run.updated_at;
  out["session"] = run.session;
  return out;
}

Result<void> check_local_run(const LocalRun& run) {
  bool known_status = false;
  for (auto s : statuses) known_status = known_status || s == run.status;
  if (!parse_uuid(run.id) || run.title.size() > max_title_bytes || run.workspace.size() > max_workspace_bytes ||
      run.summary.size() > max_summary_bytes || !known_status)
    return fail(std::string(invalid_receipt_text));
  return {};
}

std::uint64_t now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = duration_cast<seconds>(since);
  const auto millis = duration_cast<milliseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(millis.count());
}

const std::string& application_session_id() {
  // A function-local static is initialised exactly once, however many threads ask at once.
  static const std::string id = new_uuid_v4();
  return id;
}

std::mutex& activity_history_lock() {
  static std::mutex lock;
  return lock;
}

Result<std::filesystem::path> activity_runs_path() {
  TRY(auto data, app_data_dir());
  const auto dir = data / "activity";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return dir / "runs.json";
}

Result<std::shared_ptr<const std::vector<LocalRun>>> load_held_activity_runs() {
  TRY(auto path, activity_runs_path());
  HistoryCache& cache = history_cache();
  bool settled = false;
  const std::optional<FileStamp> stamp = stamp_of(path, settled);
  if (cache.valid && cache.path == path && stamp && cache.stamp == stamp) return cached_outcome(cache);
  history_reads.fetch_add(1, std::memory_order_relaxed);
  auto text = read_regular_file(path, FollowLinks::Yes, max_history_bytes);
  if (!text) {
    cache.valid = false;
    switch (text.error().kind) {
      case ReadFailureKind::Missing: return std::make_shared<const std::vector<LocalRun>>();
      case ReadFailureKind::TooLarge: return fail(std::string(history_too_large_text));
      // A FIFO or a device in its place is never waited on or read: said as the system would.
      case ReadFailureKind::NotRegular:
      case ReadFailureKind::Io: break;
    }
    return fail(text.error().message);
  }
  // The stamp was taken before the read: a change during the read gives the file another stamp,
  // so the worst it costs is one more read.
  const std::optional<FileStamp> kept = settled ? stamp : std::nullopt;
  if (cache.valid && cache.path == path && cache.text == *text) {
    cache.stamp = kept;
    return cached_outcome(cache);
  }
  cache.valid = true;
  cache.path = path;
  cache.text = std::move(*text);
  cache.stamp = kept;
  cache.damaged = true;
  cache.runs.reset();
  auto parsed = parse_json_strict(cache.text);
  if (!parsed || !parsed->is_array()) return fail(std::string(history_recovery_text));
  std::vector<LocalRun> runs;
  runs.reserve(parsed->size());
  for (const json& item : *parsed) {
    auto run = decode_local_run(item);
    if (!run) return fail(std::string(history_recovery_text));
    runs.push_back(std::move(*run));
  }
  cache.damaged = false;
  cache.runs = std::make_shared<const std::vector<LocalRun>>(std::move(runs));
  return cache.runs;
}

Result<std::vector<LocalRun>> load_activity_runs() {
  TRY(auto held, load_held_activity_runs());
  return *held;
}

std::uint64_t activity_history_reads() { return history_reads.load(std::memory_order_relaxed); }

std::string encode_activity_runs(std::vector<LocalRun>& runs) {
  if (runs.size() > max_history_runs) runs.resize(max_history_runs);
  if (runs.empty()) return "[]";
  // "[\n", the elements joined by ",\n", "\n]": newest first, as many as fit.
  std::vector<std::string> items;
  items.reserve(runs.size());
  std::size_t total = 4;
  for (const auto& r : runs) {
    std::string item = element_text(r);
    const std::size_t more = item.size() + (items.empty() ? 0 : 2);
    if (total + more > max_history_bytes) break;
    total += more;
    items.push_back(std::move(item));
  }
  runs.resize(items.size());
  if (items.empty()) return "[]";
  std::string out;
  out.reserve(total);
  out += "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",\n";
    out += items[i];
  }
  out += "\n]";
  return out;
}

Result<void> record_local_run(LocalRun run) {
  TRY_VOID(check_local_run(run));
  std::lock_guard lock(activity_history_lock());
  TRY(auto runs, load_activity_runs());
  const std::string& session = application_session_id();
  for (const auto& stored : runs) {
    if (stored.id != run.id) continue;
    if (stored.workspace != run.workspace || stored.session != session) return fail(std::string(foreign_run_text));
    break;
  }
  run.updated_at = now_ms();
  run.session = session;
  std::vector<LocalRun> next;
  next.reserve(runs.size() + 1);
  next.push_back(std::move(run));
  for (auto& stored : runs)
    if (stored.id != next.front().id) next.push_back(std::move(stored));
  std::string text = encode_activity_runs(next);
  TRY(auto path, activity_runs_path());
  TRY_VOID(write_private_atomic(path, text));
  // Just written, the file's stamp cannot be settled yet: the next read compares the bytes.
  HistoryCache& cache = history_cache();
  cache.valid = true;
  cache.path = path;
  cache.text = std::move(text);
  cache.damaged = false;
  cache.runs = std::make_shared<const std::vector<LocalRun>>(std::move(next));
  cache.stamp.reset();
  return {};
}

}  // namespace qd::ecosystem
