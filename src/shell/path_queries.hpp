#pragma once
// The path module's answers, without GTK. Paths are answered as text however their bytes are: a
// home folder or working folder that is not UTF-8 comes back with U+FFFD for the bad bytes.
#include <string_view>

#include "core/dispatcher.hpp"
#include "shell/call_decode.hpp"

namespace qd::shell {

Reply run_path_query(std::string_view command, const PathRequest& request);

}  // namespace qd::shell
