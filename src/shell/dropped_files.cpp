/*
 * Converts URIs through GLib, skipping those it cannot turn into a path.
 */
#include "shell/dropped_files.hpp"

#include <glib.h>

#include "core/glib_holders.hpp"

namespace qd::shell {

std::vector<std::string> local_paths_from_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const auto& uri : uris) {
    gchar* raw_host = nullptr;
    GCharPtr path(g_filename_from_uri(uri.c_str(), &raw_host, nullptr));
    GCharPtr host(raw_host);
    const bool local = path && (!host || !*host || g_strcmp0(host.get(), "localhost") == 0);
    if (local) out.emplace_back(path.get());
  }
  return out;
}

}  // namespace qd::shell
