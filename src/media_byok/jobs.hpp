#pragma once
// The job lifecycle: submitting a request once and only once, refreshing a job until it is
// final, and the listings of jobs and of requests agents have prepared.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "media_byok/records.hpp"
#include "net/https_client.hpp"

namespace qd::media {

inline constexpr std::size_t max_history_jobs = 100;
inline constexpr std::size_t max_request_entries = 100;
inline constexpr std::uint64_t max_request_file_bytes = 64'000;
inline constexpr std::uint64_t max_history_file_bytes = 50'331'648;  // 48 MiB

inline constexpr std::string_view already_has_job_message =
    "This request already has a job. Refresh its status instead of submitting again";
inline constexpr std::string_view reconnect_to_submit_message = "Reconnect this provider in Settings";
inline constexpr std::string_view reconnect_to_refresh_message = "Reconnect this provider before refreshing";
inline constexpr std::string_view list_jobs_failed_message = "Could not list media jobs";
inline constexpr std::string_view read_job_failed_message = "Could not read media job";
inline constexpr std::string_view history_failed_message = "Could not read media history";
inline constexpr std::string_view read_requests_failed_message = "Could not read agent media requests";
inline constexpr std::string_view inspect_request_failed_message = "Could not inspect media request";
inline constexpr std::string_view read_request_failed_message = "Could not read media request";

// Writes the receipt before the provider is called and never calls twice for one request id.
// The job is returned without its provider reply.
Result<Job> submit_media_job(const net::NetOptions& net, std::string_view workspace, const Request& request);
Result<Job> refresh_media_job(const net::NetOptions& net, std::string_view id);

// The jobs of one project (by its canonical path), in folder order.
Result<std::vector<Job>> list_project_jobs(std::string_view workspace);
// Up to 100 jobs of every project, newest receipt first: the activity view's media history.
Result<std::vector<Job>> list_media_jobs();
// The requests agents left in the project's `.quelmaris/media-requests`.
Result<std::vector<Request>> list_agent_requests(std::string_view workspace);

}  // namespace qd::media
