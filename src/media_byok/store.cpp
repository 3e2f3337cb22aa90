/*
 * Keeps media connections and job receipts as JSON under the application's configuration folder,
 * and a copy of each saved job's receipt inside its project. Project folders are reached through
 * descriptors opened beneath the project root, so the kernel itself checks each step of the way.
 * Reads are bounded in size and turn into either a parsed record or a fixed message. The loading
 * and saving functions take no lock themselves: callers hold `media_store_lock` around them, while
 * the in-flight registry guards its own set of ids.
 */
#include "media_byok/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_write.hpp"
#include "core/beneath.hpp"
#include "core/file_read.hpp"
#include "core/paths.hpp"
#include "core/utf8_text.hpp"
#include "media_byok/outputs.hpp"
#include "media_byok/reply_reader.hpp"

namespace qd::media {

namespace fs = std::filesystem;

namespace {

constexpr const char* store_folder = "media-byok";
constexpr const char* jobs_folder = "jobs";
constexpr const char* profiles_file = "profiles.json";

// The text is made before the target is touched, so a value that cannot be written out leaves the
// old file as it was.
Result<void> write_file(const fs::path& target, const ordered_json& value) {
  TRY(std::string text, pretty_file_text(value));
  return write_private_atomic(target, text);
}

}  // namespace

// Purely textual: neither path is resolved, so links and ".." should be gone before the call.
// "/a/b" against "/a/b/c" matches "/", "a" and "b", then runs out of outer names and is inside;
// "/a/bc" differs at the third name.
bool path_inside(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    // "/a/b/" iterates as "/", "a", "b" and an empty last name, which would match nothing in
    // "/a/b/c".
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

Result<fs::path> media_store_dir() {
  auto config = app_config_dir();
  if (!config) return fail(std::string(config_unavailable_message));
  return *config / store_folder;
}

Result<fs::path> ensure_media_store_dirs() {
  TRY(fs::path dir, media_store_dir());
  std::error_code ec;
  fs::create_directories(dir / jobs_folder, ec);
  if (ec) return fail(std::string(create_store_failed_message));
  return dir;
}

Result<fs::path> resolve_workspace(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  // Canonicalising fails for a path that does not exist, so a missing folder and an empty path get
  // the same answer.
  if (ec || path.empty()) return fail(std::string(no_workspace_message));
  if (!fs::is_directory(canonical, ec)) return fail(std::string(workspace_not_folder_message));
  return canonical;
}

namespace {

// The failure of a lookup beneath the project folder, in the media folders' own words.
std::string lookup_message(int err) {
  // The kernel answers ELOOP when it meets a refused link and EXDEV when the path would climb out
  // of the starting folder.
  if (err == ELOOP) return std::string(media_link_message);
  if (err == EXDEV) return std::string(leaves_workspace_message);
  if (err == ENOTDIR) return std::string(create_media_dir_failed_message);
  if (err == ENOSYS) return std::string(no_openat2_message);
  return std::string(resolve_media_dir_failed_message);
}

// Inode numbers are unique only within one device, so both numbers must agree.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<MediaFolder> open_workspace_media_dir(const fs::path& workspace, std::initializer_list<std::string_view> names) {
  MediaFolder folder;
  // The canonical path has no link in it; one swapped in since it was made is refused here.
  const int root = open_beneath(AT_FDCWD, workspace.c_str(), O_PATH | O_DIRECTORY, RESOLVE_NO_SYMLINKS);
  if (root < 0) return fail(-root == ENOSYS ? std::string(no_openat2_message) : std::string(no_workspace_message));
  folder.root = UniqueFd(root);
  folder.path = workspace;
  // Borrowed, never closed here: the project folder for the first name, then the folder reached by
  // the previous one.
  int parent = folder.root.get();
  for (std::string_view name_view : names) {
    const std::string name(name_view);
    folder.path /= name;
    // For ".quelmaris" and "media-results" this grows from ".quelmaris" to
    // ".quelmaris/media-results", with no leading slash, since an absolute path would not be
    // beneath the root.
    folder.relative += folder.relative.empty() ? name : "/" + name;
    // Looked at before anything is created: a link placed in the project could otherwise have
    // the folders made wherever it points.
    struct stat followed{};
    // This call follows links and the next does not, which is how a link to something existing is
    // told apart. A dangling link fails here, then makes `mkdirat` report EEXIST and ends in the
    // creation message.
    if (::fstatat(parent, name.c_str(), &followed, 0) == 0) {
      struct stat own{};
      if (::fstatat(parent, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return fail(std::string(inspect_failed_message));
      if (S_ISLNK(own.st_mode)) return fail(std::string(media_link_message));
    }
    if (::mkdirat(parent, name.c_str(), 0777) != 0) {
      // What is there already must be a folder, as for any folder made with its parents.
      if (errno != EEXIST || ::fstatat(parent, name.c_str(), &followed, 0) != 0 || !S_ISDIR(followed.st_mode))
        return fail(std::string(create_media_dir_failed_message));
    }
    // Looked up from the project root with the whole relative path, not from `parent`, so folders
    // accepted in earlier rounds are checked again too.
    const int fd = open_beneath(folder.root.get(), folder.relative.c_str(), O_PATH | O_DIRECTORY,
                                resolve_beneath_no_links);
    if (fd < 0) return fail(lookup_message(-fd));
    folder.dir = UniqueFd(fd);
    // Must follow the assignment: the earlier value belonged to the descriptor just replaced.
    parent = folder.dir.get();
  }
  return folder;
}

Result<fs::path> ensure_workspace_media_dir(const fs::path& workspace, std::initializer_list<std::string_view> names) {
  TRY(MediaFolder folder, open_workspace_media_dir(workspace, names));
  return std::move(folder.path);
}

// Leaves `folder` unchanged; comparing the new descriptor with `folder.dir` through `same_folder`
// shows whether the folder was replaced meanwhile.
Result<UniqueFd> reopen_media_dir(const MediaFolder& folder) {
  const int fd = open_beneath(folder.root.get(), folder.relative.c_str(), O_PATH | O_DIRECTORY, resolve_beneath_no_links);
  if (fd < 0) return fail(lookup_message(-fd));
  return UniqueFd(fd);
}

// A descriptor that cannot be inspected counts as a different folder.
bool same_folder(int a, int b) {
  struct stat sa{}, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && same_file(sa, sb);
}

Result<std::vector<Profile>> load_profiles() {
  TRY(fs::path dir, media_store_dir());
  auto text = read_regular_file(dir / profiles_file, FollowLinks::Yes, max_profiles_file_bytes);
  if (!text) {
    // No file yet means no connections, which is not an error; every other failed read is
    // reported, so it cannot pass for an empty list.
    if (text.error().kind == ReadFailureKind::Missing) return std::vector<Profile>{};
    if (text.error().kind == ReadFailureKind::TooLarge) return fail(std::string(profiles_too_large_message));
    return fail(std::string(read_profiles_failed_message));
  }
  auto parsed = parse_json_strict(*text);
  if (!parsed) return fail(std::string(invalid_profiles_message));
  auto profiles = read_profiles(*parsed);
  if (!profiles) return fail(std::string(invalid_profiles_message));
  return profiles;
}

// Replaces the whole file, so the caller passes every connection to keep, not just the changed
// one.
Result<void> save_profiles(const std::vector<Profile>& profiles) {
  TRY(fs::path dir, media_store_dir());
  ordered_json list = ordered_json::array();
  for (const auto& p : profiles) list.push_back(write_profile(p));
  return write_file(dir / profiles_file, list);
}

Result<Profile> find_profile(std::string_view id) {
  TRY(std::vector<Profile> profiles, load_profiles());
  for (auto& p : profiles)
    if (p.id == id) return std::move(p);
  return fail(std::string(profile_removed_message));
}

Result<fs::path> job_file_path(std::string_view request_id) {
  // The id becomes a file name, so it is checked before any path is built from it.
  TRY_VOID(check_uuid_id(request_id));
  TRY(fs::path dir, media_store_dir());
  return dir / jobs_folder / (std::string(request_id) + ".json");
}

namespace {

// A receipt as the store reads it: every member as written, and of the result only what the
// download takes from it. Receipts written before results were reduced hold a provider's whole
// reply, which would otherwise be built in full on every read.
const ReplyShape& receipt_shape(ReceiptPart part) {
  // Member order matters, because a receipt stored as an array is matched by position: "request"
  // is element 0 and "result" element 8.
  const auto make = [](ReplyShape result) {
    std::vector<ReplyShape::Member> members;
    for (const char* key : {"request", "workspace", "status", "providerId", "pollUrl", "resultUrl", "files", "message"})
      members.push_back({key, ReplyShape::any()});
    members.push_back({"result", std::move(result)});
    return ReplyShape::object(std::move(members), true);
  };
  // Built once on first use and kept for the life of the process, so the returned reference stays
  // valid.
  static const ReplyShape whole = make(output_members_shape());
  static const ReplyShape listed = make(ReplyShape::skip());
  return part == ReceiptPart::Whole ? whole : listed;
}

std::string project_receipt_name(const Job& job) { return job.request.id + ".json"; }

}  // namespace

// Bad JSON, too many kept values and a record that is not a job all give the same empty answer.
std::optional<Job> parse_job_text(std::string_view text, ReceiptPart part) {
  auto parsed = read_json_part(text, receipt_shape(part));
  if (!parsed) return std::nullopt;
  auto job = read_job(*parsed);
  if (!job) return std::nullopt;
  return std::move(*job);
}

Result<Job> load_job(std::string_view request_id) {
  TRY(fs::path file, job_file_path(request_id));
  auto text = read_regular_file(file, FollowLinks::Yes, max_receipt_file_bytes);
  if (!text) {
    if (text.error().kind == ReadFailureKind::TooLarge) return fail(std::string(receipt_too_large_message));
    // Any read failure other than size is answered as a missing job.
    return fail(std::string(job_not_found_message));
  }
  auto job = parse_job_text(*text, ReceiptPart::Whole);
  if (!job) return fail(std::string(invalid_job_message));
  return std::move(*job);
}

Result<void> save_project_receipt(const Job& job, ProjectReceiptWrite when) {
  TRY_VOID(check_uuid_id(job.request.id));
  TRY(fs::path workspace, resolve_workspace(job.workspace));
  TRY(MediaFolder results, open_workspace_media_dir(workspace, {".quelmaris", "media-results"}));
  TRY(std::string text, pretty_file_text(write_result_receipt(receipt_of(job))));
  const std::string name = project_receipt_name(job);
  if (when == ProjectReceiptWrite::UnlessSame) {
    // The new text's length is the read limit, since a longer file cannot be equal. A failed read,
    // whatever its cause, falls through to the write.
    auto current = read_regular_file_at(results.dir.get(), name, FollowLinks::No, text.size());
    if (current && *current == text) return {};
  }
  if (auto written = replace_file_at(results.dir.get(), name, text); !written) {
    const int err = written.error().err;
    return fail(fmt::format("{} .quelmaris/media-results/{}: {}", project_receipt_failed_message, name,
                            err ? std::system_category().message(err) : std::string("not a file name")));
  }
  return {};
}

Result<void> save_job(const Job& job) {
  // Path and text are both ready before the first write, so a bad id or an unwritable job changes
  // nothing.
  TRY(fs::path file, job_file_path(job.request.id));
  TRY(std::string text, job_file_text(job));
  TRY_VOID(write_private_atomic(file, text));
  return save_project_receipt(job, ProjectReceiptWrite::Always);
}

Result<void> repair_project_receipt(const Job& job) {
  // A project that is gone has no copy to mend; the job answers as it is.
  if (!resolve_workspace(job.workspace)) return {};
  return save_project_receipt(job, ProjectReceiptWrite::UnlessSame);
}

// Not recursive: a thread that already holds it must not lock it again.
std::mutex& media_store_lock() {
  static std::mutex lock;
  return lock;
}

InFlightJobs::Guard::Guard(Guard&& other) noexcept : owner_(other.owner_), id_(std::move(other.id_)) {
  // Leaves one guard to release the id. It also matters inside `claim`, where the emptied
  // temporary is destroyed while `mutex_` is still held; releasing there would lock it twice.
  other.owner_ = nullptr;
}

InFlightJobs::Guard::~Guard() {
  if (owner_) owner_->release(id_);
}

Result<InFlightGuard> InFlightJobs::claim(std::string_view id) {
  std::lock_guard lock(mutex_);
  // Test and insertion are one step under the lock, so of two simultaneous claims for an id just
  // one succeeds.
  if (!ids_.emplace(id).second) return fail(std::string(already_processing_message));
  return Guard(*this, std::string(id));
}

// True only for the moment of the call; to reserve an id, use `claim` and keep its guard.
bool InFlightJobs::contains(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return ids_.find(id) != ids_.end();
}

void InFlightJobs::release(const std::string& id) {
  std::lock_guard lock(mutex_);
  ids_.erase(id);
}

InFlightJobs& in_flight_jobs() {
  static InFlightJobs jobs;
  return jobs;
}

Result<InFlightGuard> claim_in_flight_job(std::string_view id) { return in_flight_jobs().claim(id); }

Job mark_interrupted_submission(Job job) {
  job.result.reset();
  // "submitting" alone does not prove an interruption, since a running submission has the same
  // status; its claimed id tells them apart. Other statuses pass through unchanged.
  if (job.status == "submitting" && !in_flight_jobs().contains(job.request.id)) {
    job.status = "needs_attention";
    job.message = std::string(interrupted_message);
  }
  return job;
}

}  // namespace qd::media
