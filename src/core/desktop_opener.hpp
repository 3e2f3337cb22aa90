#pragma once
// Handing a file or address to the desktop's own opener.
#include <string_view>

#include "core/result.hpp"

namespace qd {

// Starts `xdg-open` (found on PATH) with the target as its only argument, never through a shell.
// Does not wait for the opener: it hands over to the user's application and may take its time.
// Fails with the start failure's own text.
Result<void> open_with_desktop_opener(std::string_view target);

}  // namespace qd
