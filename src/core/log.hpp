#pragma once
#include <string_view>

namespace qd {

// Appends "[<UTC time>] <message>\n" to drelvaunt.log in the runtime area's "logs" folder. Before
// an entry goes into a log larger than 4 MiB, the log becomes "drelvaunt.log.1" (replacing the
// older one). The file is owner-only. Never fails; a failure to log loses the entry.
void log_line(std::string_view message);

}  // namespace qd
