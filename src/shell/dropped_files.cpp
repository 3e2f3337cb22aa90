#include "shell/dropped_files.hpp"

#include <glib.h>

namespace qd::shell {

std::vector<std::string> local_paths_from_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const auto& uri : uris) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    const bool local = path && (!host || !*host || g_strcmp0(host, "localhost") == 0);
    if (local) out.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return out;
}

}  // namespace qd::shell
