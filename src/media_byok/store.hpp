#pragma once
// Where media connections, job receipts and the project's media files live, and the two
// process-wide locks of the media store.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "media_byok/records.hpp"

namespace qd::media {

// Far above what the program writes (50 connections; a receipt holds at most a 48 MiB provider
// reply), and what a read made while the store lock is held is bounded by.
inline constexpr std::uint64_t max_profiles_file_bytes = 8ull * 1024 * 1024;
inline constexpr std::uint64_t max_receipt_file_bytes = 64ull * 1024 * 1024;

inline constexpr std::string_view config_unavailable_message = "App config directory is unavailable";
inline constexpr std::string_view create_store_failed_message = "Could not create media settings";
inline constexpr std::string_view no_workspace_message = "Choose an existing workspace folder";
inline constexpr std::string_view workspace_not_folder_message = "Workspace is not a folder";
inline constexpr std::string_view inspect_failed_message = "Could not inspect media folder";
inline constexpr std::string_view media_link_message = "Media folders cannot be symbolic links";
inline constexpr std::string_view create_media_dir_failed_message = "Could not create workspace media folder";
inline constexpr std::string_view resolve_media_dir_failed_message = "Could not resolve media folder";
inline constexpr std::string_view leaves_workspace_message = "Media folder leaves the workspace";
inline constexpr std::string_view no_openat2_message =
    "This system's kernel cannot open a file strictly inside a folder (openat2, Linux 5.6 or later); "
    "Drelvaunt does not write media files without it";
inline constexpr std::string_view media_dir_moved_message =
    "The media folder was moved while Drelvaunt saved to it; refresh to retry the download";
inline constexpr std::string_view read_profiles_failed_message = "Could not read media connections";
inline constexpr std::string_view invalid_profiles_message = "Media connections file is invalid";
inline constexpr std::string_view profiles_too_large_message =
    "The media connections file is larger than 8 MiB; Drelvaunt does not read a file that large";
inline constexpr std::string_view receipt_too_large_message =
    "This media job's receipt is larger than 64 MiB; Drelvaunt does not read a receipt that large";
inline constexpr std::string_view project_receipt_failed_message = "Could not write the project's media receipt";
inline constexpr std::string_view profile_removed_message = "This media connection was removed";
inline constexpr std::string_view job_not_found_message = "Media job was not found";
inline constexpr std::string_view invalid_job_message = "Media job record is invalid";
inline constexpr std::string_view already_processing_message = "This media job is already being processed";
inline constexpr std::string_view interrupted_message =
    "The previous submission was interrupted. Check its provider receipt before continuing; Drelvaunt will not "
    "repeat the generation.";

// The folder `media-byok` of the application configuration folder, created with its `jobs`.
Result<std::filesystem::path> ensure_media_store_dirs();
// The same folder without creating anything.
Result<std::filesystem::path> media_store_dir();

// Whether `inner` is `outer` or lies below it, compared name by name: "/a/bc" is not inside "/a/b".
bool path_inside(const std::filesystem::path& outer, const std::filesystem::path& inner);

// The canonical path of an existing project folder.
Result<std::filesystem::path> resolve_workspace(const std::filesystem::path& path);

// A media folder of a project, reached beneath the project folder opened once: every later look
// at it goes through the kernel's beneath-the-folder lookup again, so a folder on the way that is
// swapped for a link meanwhile is refused, never followed.
struct MediaFolder {
  UniqueFd root;              // the project folder (O_PATH)
  std::string relative;       // the names joined with "/"
  std::filesystem::path path; // the project path joined with the names
  UniqueFd dir;               // the folder itself (O_PATH), as it was made or found
};

// workspace joined with the names, each created when missing; a link on the way, or a folder
// that resolves outside the workspace, is refused before anything below it is made.
Result<MediaFolder> open_workspace_media_dir(const std::filesystem::path& workspace,
                                             std::initializer_list<std::string_view> names);
Result<std::filesystem::path> ensure_workspace_media_dir(const std::filesystem::path& workspace,
                                                         std::initializer_list<std::string_view> names);
// The folder looked up beneath the project once more, as it is now: "Media folders cannot be
// symbolic links" when a link has taken the place of a folder on the way.
Result<UniqueFd> reopen_media_dir(const MediaFolder& folder);
// Whether two descriptors stand for the same folder.
bool same_folder(int a, int b);

Result<std::vector<Profile>> load_profiles();
Result<void> save_profiles(const std::vector<Profile>& profiles);
Result<Profile> find_profile(std::string_view id);

Result<std::filesystem::path> job_file_path(std::string_view request_id);

enum class ReceiptPart {
  Whole,          // with the result, reduced to what the download takes from it
  WithoutResult,  // as a listing shows a job: the result is not read at all
};
// A receipt's text as a job, or nothing when it is not one. Compact and indented receipts alike.
std::optional<Job> parse_job_text(std::string_view text, ReceiptPart part);
Result<Job> load_job(std::string_view request_id);

// The job's receipt, then its copy in the project's `.quelmaris/media-results`. A failure of the
// second leaves the first written; it is answered in the system's own words about that file.
Result<void> save_job(const Job& job);

enum class ProjectReceiptWrite { Always, UnlessSame };
Result<void> save_project_receipt(const Job& job, ProjectReceiptWrite when);
// The project's copy of a final job written again unless it already says what the receipt says:
// a copy that failed once is written on a later refresh, never left behind for good.
Result<void> repair_project_receipt(const Job& job);

// Held for the whole work of the commands that read or change the store.
std::mutex& media_store_lock();

// Request ids whose submission or refresh is running in this process.
class InFlightJobs {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();

   private:
    friend class InFlightJobs;
    Guard(InFlightJobs& owner, std::string id) : owner_(&owner), id_(std::move(id)) {}
    InFlightJobs* owner_;
    std::string id_;
  };

  // "This media job is already being processed" when the id is claimed already.
  Result<Guard> claim(std::string_view id);
  bool contains(std::string_view id) const;

 private:
  void release(const std::string& id);
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};
using InFlightGuard = InFlightJobs::Guard;

InFlightJobs& in_flight_jobs();
Result<InFlightGuard> claim_in_flight_job(std::string_view id);

// The job as a listing shows it: no provider reply, and a submission that no task of this
// process is running any more reported as needing attention. The file is not touched.
Job mark_interrupted_submission(Job job);

}  // namespace qd::media
