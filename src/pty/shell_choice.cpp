#include "pty/shell_choice.hpp"

#include <cstdlib>

namespace qd {

std::string session_program(const std::optional<std::string>& asked) {
  if (asked) return *asked;
  // An empty SHELL names no program; a session started with it could only fail.
  const char* shell = std::getenv("SHELL");
  if (shell && *shell) return shell;
  return "/bin/bash";
}

}  // namespace qd
