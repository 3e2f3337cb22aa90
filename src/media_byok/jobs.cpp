#include "media_byok/jobs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/file_read.hpp"
#include "core/log.hpp"
#include "core/utf8_text.hpp"
#include "core/vault.hpp"
#include "media_byok/adapters.hpp"
#include "media_byok/provider_http.hpp"
#include "media_byok/store.hpp"

namespace qd::media {

namespace fs = std::filesystem;

namespace {

Job without_result(Job job) {
  job.result.reset();
  return job;
}

bool has_json_extension(const fs::path& p) { return p.extension() == ".json"; }

// Whether a receipt's text can belong to the project at all, without parsing it. Text with no
// backslash has every string written out literally, so its workspace, if it is this one, appears
// as "<workspace>" (a workspace that itself needs escapes is always parsed). Listing a project
// reads every receipt of the store: most belong to other projects.
bool may_belong_to(std::string_view text, std::string_view quoted_workspace) {
  if (quoted_workspace.empty() || text.find('\\') != std::string_view::npos) return true;
  return text.find(quoted_workspace) != std::string_view::npos;
}

std::string literal_json_string(std::string_view text) {
  for (unsigned char c : text)
    if (c == '"' || c == '\\' || c < 0x20) return {};
  return "\"" + std::string(text) + "\"";
}

// POSTs the call and records the reply; any failure is the message the job keeps.
Result<void> send_submission(const net::NetOptions& net, Job& job, const Profile& profile, const ProviderCall& call,
                             const std::string& key) {
  net::Request request = media_request("POST", call.url, call.body.dump());
  request.headers.push_back({"Authorization", provider_auth_header(profile.provider, key)});
  TRY(ProviderReply reply, provider_outcome(fetch_provider_reply(media_http_agent(net), request)));
  TRY(json parsed, read_provider_json(reply, submission_reply_shape()));
  return apply_submission_reply(job, profile, std::move(parsed));
}

}  // namespace

Result<Job> submit_media_job(const net::NetOptions& net, std::string_view workspace, const Request& request) {
  TRY(InFlightGuard claim, claim_in_flight_job(request.id));
  TRY_VOID(ensure_media_store_dirs());
  TRY(fs::path canonical, resolve_workspace(fs::path(std::string(workspace))));

  Job job;
  job.request = request;
  job.workspace = utf8_lossy(canonical.string());
  job.status = "submitting";

  Profile profile;
  ProviderCall call;
  std::string key;
  {
    std::lock_guard lock(media_store_lock());
    TRY(profile, find_profile(request.profile_id));
    TRY(call, build_provider_call(profile, request));
    TRY(fs::path receipt, job_file_path(request.id));
    std::error_code ec;
    const auto existing = fs::symlink_status(receipt, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(std::string(read_job_failed_message));
    if (fs::exists(existing)) return fail(std::string(already_has_job_message));
    TRY(std::optional<std::string> stored, vault_read_secret(profile.id));
    if (!stored || stored->empty()) return fail(std::string(reconnect_to_submit_message));
    key = std::move(*stored);
    if (auto saved = save_job(job); !saved) {
      // Nothing has been sent: a receipt left behind would block this request id for good and
      // list as an interrupted paid submission. The id stays usable instead.
      fs::remove(receipt, ec);
      return fail(saved.error());
    }
  }

  if (auto sent = send_submission(net, job, profile, call, key); !sent) {
    job.status = "needs_attention";
    job.message = sent.error();
  }

  {
    std::lock_guard lock(media_store_lock());
    if (auto saved = save_job(job); !saved) {
      // The provider may be running (and charging for) this job: its id must reach the user even
      // though the receipt that would hold it could not be written.
      log_line(fmt::format("media_submit: the receipt of request {} could not be saved after submission; provider job "
                           "ID {}",
                           job.request.id, job.provider_id.value_or("(none given)")));
      if (job.provider_id)
        return fail(fmt::format("{}. The provider accepted this request as job {}; check it in the provider's "
                                "dashboard before submitting again",
                                saved.error(), *job.provider_id));
      return fail(saved.error());
    }
  }
  return without_result(std::move(job));
}

Result<Job> refresh_media_job(const net::NetOptions& net, std::string_view id) {
  TRY(InFlightGuard claim, claim_in_flight_job(id));
  TRY_VOID(ensure_media_store_dirs());
  TRY(Job job, load_job(id));
  if (job.status == "completed" || job.status == "failed") {
    // Nothing is asked of the provider again; only the project's copy is mended if it differs.
    TRY_VOID(repair_project_receipt(job));
    return without_result(std::move(job));
  }

  TRY(Profile profile, find_profile(job.request.profile_id));
  TRY(std::optional<std::string> key, vault_read_secret(profile.id));
  if (!key || key->empty()) return fail(std::string(reconnect_to_refresh_message));

  if (auto polled = poll_job(job, profile, *key, net); !polled) {
    job.status = "needs_attention";
    job.message = polled.error();
  }
  TRY_VOID(save_job(job));
  return without_result(std::move(job));
}

Result<std::vector<Job>> list_project_jobs(std::string_view workspace) {
  std::lock_guard lock(media_store_lock());
  TRY(fs::path store, ensure_media_store_dirs());
  TRY(fs::path canonical, resolve_workspace(fs::path(std::string(workspace))));
  const std::string wanted = utf8_lossy(canonical.string());
  const std::string quoted = literal_json_string(wanted);

  std::error_code ec;
  fs::directory_iterator it(store / "jobs", ec);
  if (ec) return fail(std::string(list_jobs_failed_message));
  std::vector<Job> jobs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(std::string(read_job_failed_message));
    const fs::path& p = it->path();
    if (!has_json_extension(p)) continue;
    auto text = read_regular_file(p, FollowLinks::Yes, max_receipt_file_bytes);
    if (!text) {
      if (text.error().kind == ReadFailureKind::TooLarge)
        return fail(fmt::format("{} {}: the receipt is larger than 64 MiB; Drelvaunt does not read a receipt that large",
                                read_job_failed_message, utf8_lossy(p.filename().native())));
      return fail(std::string(read_job_failed_message));
    }
    if (!may_belong_to(*text, quoted)) continue;
    // Listings never carry results: a receipt's result is not even read.
    auto job = parse_job_text(*text, ReceiptPart::WithoutResult);
    if (!job || job->workspace != wanted) continue;
    jobs.push_back(mark_interrupted_submission(std::move(*job)));
  }
  if (ec) return fail(std::string(read_job_failed_message));
  return jobs;
}

Result<std::vector<Job>> list_media_jobs() {
  std::lock_guard lock(media_store_lock());
  TRY(fs::path store, ensure_media_store_dirs());
  std::error_code ec;
  fs::directory_iterator it(store / "jobs", ec);
  if (ec) return fail(std::string(history_failed_message));

  struct Entry {
    fs::path path;
    std::optional<fs::file_time_type> mtime;
  };
  std::vector<Entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read is dropped
    if (!has_json_extension(it->path())) continue;
    std::error_code time_ec;
    auto mtime = it->last_write_time(time_ec);
    entries.push_back(Entry{it->path(), time_ec ? std::nullopt : std::optional(mtime)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime && b.mtime) return *a.mtime > *b.mtime;
    return a.mtime.has_value() && !b.mtime.has_value();
  });

  std::vector<Job> jobs;
  const std::size_t examined = std::min(entries.size(), max_history_jobs);
  for (std::size_t i = 0; i < examined; ++i) {
    auto text = read_regular_file(entries[i].path, FollowLinks::Yes, max_history_file_bytes);
    if (!text) {
      // Gone since the folder was read, or too large to be looked at: passed over.
      if (text.error().kind == ReadFailureKind::Missing || text.error().kind == ReadFailureKind::TooLarge) continue;
      return fail(std::string(history_failed_message));
    }
    if (auto job = parse_job_text(*text, ReceiptPart::WithoutResult))
      jobs.push_back(mark_interrupted_submission(std::move(*job)));
  }
  return jobs;
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<std::vector<Request>> list_agent_requests(std::string_view workspace) {
  TRY(fs::path canonical, resolve_workspace(fs::path(std::string(workspace))));
  TRY(MediaFolder folder, open_workspace_media_dir(canonical, {".quelmaris", "media-requests"}));
  // Listed and read beneath the folder that was checked, never by its path again.
  const int listing = ::openat(folder.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return fail(std::string(read_requests_failed_message));
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing));
  if (!dir) {
    ::close(listing);
    return fail(std::string(read_requests_failed_message));
  }
  const int dfd = ::dirfd(dir.get());

  std::vector<Request> requests;
  const auto examine = [&](const std::string& name) -> Result<void> {
    struct stat own {};
    if (::fstatat(dfd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(std::string(inspect_request_failed_message));
    if (!S_ISREG(own.st_mode) || !has_json_extension(fs::path(name))) return {};
    if (static_cast<std::uint64_t>(own.st_size) > max_request_file_bytes) return {};
    auto text = read_regular_file_at(dfd, name, FollowLinks::No, max_request_file_bytes);
    if (!text) {
      if (text.error().kind == ReadFailureKind::TooLarge) return {};  // grew past the limit since
      return fail(std::string(read_request_failed_message));
    }
    auto parsed = parse_json_strict(*text);
    if (!parsed) return {};
    auto request = read_request(*parsed);
    if (request && check_uuid_id(request->id)) requests.push_back(std::move(*request));
    return {};
  };
  // Entries of every kind count: a folder filled with other things is not read to its end.
  for (std::size_t examined = 0; examined < max_request_entries;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(std::string(inspect_request_failed_message));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++examined;
    TRY_VOID(examine(name));
  }
  return requests;
}

}  // namespace qd::media
