#include "ecosystem/receipts.hpp"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <system_error>

#include "core/atomic_write.hpp"
#include "core/file_read.hpp"
#include "core/paths.hpp"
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

// Bytes of one receipt's pretty form as an element of the pretty array: its own text with every
// line indented by two more spaces.
std::size_t element_size(const ordered_json& run) {
  const std::string text = run.dump(2);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  return text.size() + 2 * lines;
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

Result<std::vector<LocalRun>> load_activity_runs() {
  TRY(auto path, activity_runs_path());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::vector<LocalRun>{};
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_history_bytes)
    return fail(std::string(history_too_large_text));
  auto text = read_whole_file(path);
  if (!text) return fail(text.error().message);
  if (text->size() > max_history_bytes) return fail(std::string(history_too_large_text));
  auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->is_array()) return fail(std::string(history_recovery_text));
  std::vector<LocalRun> runs;
  runs.reserve(parsed->size());
  for (const json& item : *parsed) {
    auto run = decode_local_run(item);
    if (!run) return fail(std::string(history_recovery_text));
    runs.push_back(std::move(*run));
  }
  return runs;
}

std::string encode_activity_runs(std::vector<LocalRun>& runs) {
  if (runs.size() > max_history_runs) runs.resize(max_history_runs);
  std::vector<ordered_json> items;
  items.reserve(runs.size());
  for (const auto& r : runs) items.push_back(local_run_to_json(r));
  // "[\n", the elements joined by ",\n", "\n]"; an empty array is "[]".
  std::size_t keep = 0;
  std::size_t total = 4;
  for (const auto& item : items) {
    const std::size_t more = element_size(item) + (keep ? 2 : 0);
    if (total + more > max_history_bytes) break;
    total += more;
    ++keep;
  }
  runs.resize(keep);
  items.resize(keep);
  ordered_json array = ordered_json::array();
  for (auto& item : items) array.push_back(std::move(item));
  return array.dump(2);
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
  const std::string text = encode_activity_runs(next);
  TRY(auto path, activity_runs_path());
  return write_private_atomic(path, text);
}

}  // namespace qd::ecosystem
