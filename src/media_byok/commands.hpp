#pragma once
// The media commands of this module: connections, the model catalogue, jobs and outputs.
#include "net/https_client.hpp"

namespace qd {
class Dispatcher;
}

namespace qd::media {

inline constexpr const char* profiles_task_failed = "Media settings task failed";
inline constexpr const char* connect_task_failed = "Media connection task failed";
inline constexpr const char* disconnect_task_failed = "Media disconnect task failed";
inline constexpr const char* models_task_failed = "Model discovery task failed";
inline constexpr const char* submit_task_failed = "Media submission task failed; inspect job history before retrying";
inline constexpr const char* refresh_task_failed = "Media refresh task failed";
inline constexpr const char* jobs_task_failed = "Media jobs task failed";
inline constexpr const char* requests_task_failed = "Media request scan failed";

struct MediaServices {
  // Options of every client the media calls make.
  net::NetOptions net{};
};

// media_profiles, media_connect, media_disconnect, media_models and the job commands
// (media_submit, media_refresh, media_jobs, media_requests), all asynchronous, and
// media_output, answered like a synchronous command.
void register_media_commands(Dispatcher& dispatcher, MediaServices services = {});

}  // namespace qd::media
