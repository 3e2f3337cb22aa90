#pragma once
// The media commands of this module: connections and the model catalogue.
#include "net/https_client.hpp"

namespace qd {
class Dispatcher;
}

namespace qd::media {

inline constexpr const char* profiles_task_failed = "Media settings task failed";
inline constexpr const char* connect_task_failed = "Media connection task failed";
inline constexpr const char* disconnect_task_failed = "Media disconnect task failed";
inline constexpr const char* models_task_failed = "Model discovery task failed";

struct MediaServices {
  // Options of every client the media calls make.
  net::NetOptions net{};
};

// media_profiles, media_connect, media_disconnect and media_models, all asynchronous, and
// media_output, answered like a synchronous command.
void register_media_commands(Dispatcher& dispatcher, MediaServices services = {});

}  // namespace qd::media
