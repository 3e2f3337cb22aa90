/*
 * Turns a std::terminate into a logged report before the process aborts. install_panic_hook puts
 * on_terminate in place and remembers the handler it displaced; on_terminate takes the message
 * from the exception in flight, if there is one, reports it through report_panic, then chains to
 * that handler.
 */
#include "core/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/log.hpp"

namespace qd {

namespace {

std::terminate_handler g_previous = nullptr;

std::string describe(std::string_view text, const std::source_location& where) {
  std::string s = "panicked at ";
  s += where.file_name();
  s += ':' + std::to_string(where.line()) + ':' + std::to_string(where.column());
  if (!text.empty()) {
    s += ":\n";
    s += text;
  }
  return s;
}

[[noreturn]] void on_terminate() {
  std::string text;
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text = ex.what();
    } catch (...) {
      text = "unknown exception";
    }
  }
  report_panic(text);
  if (g_previous && g_previous != on_terminate) g_previous();
  std::abort();
}

}  // namespace

void report_panic(std::string_view text, std::source_location where) {
  std::string description = describe(text, where);
  log_line("PANIC: " + description);
  std::fprintf(stderr, "%s\n", description.c_str());
}

void install_panic_hook() {
  std::terminate_handler old = std::set_terminate(on_terminate);
  // On a second install the old handler is on_terminate itself; storing it would lose the one to
  // chain to.
  if (old != on_terminate) g_previous = old;
}

}  // namespace qd
