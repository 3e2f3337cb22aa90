#pragma once
// Files dropped onto a window arrive as a URI list; the local ones may then be shown on the
// local-file scheme. GLib only, no GTK.
#include <string>
#include <vector>

namespace qd::shell {

// The file system paths of the local "file:" URIs of a drop, in order; URIs of other schemes or
// of other hosts are left out.
std::vector<std::string> local_paths_from_uris(const std::vector<std::string>& uris);

}  // namespace qd::shell
