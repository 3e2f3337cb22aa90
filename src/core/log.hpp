#pragma once
#include <string_view>

namespace qd {

// Appends one entry to the application log. Never fails; a failure to log loses the entry.
void log_line(std::string_view message);

}  // namespace qd
