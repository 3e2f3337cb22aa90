#pragma once
#include <source_location>
#include <string_view>

namespace qd {

// Logs "PANIC: panicked at file:line:col" (with ":\n<text>" when there is a text), then hands the
// report to the handler that was in place before, which writes it to standard error.
void report_panic(std::string_view text, std::source_location where = std::source_location::current());

// Installs the process-wide handler for unrecoverable errors (std::terminate). Keeps the old one.
void install_panic_hook();

}  // namespace qd
