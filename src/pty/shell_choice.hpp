#pragma once
// Which program a terminal session runs when the caller names none. One rule, so that the shell
// the front end is told about is the shell a session started without a program gets.
#include <optional>
#include <string>

namespace qd {

// The program asked for when there is one (as it stands, empty included: the caller chose it),
// else SHELL when set and not empty, else "/bin/bash".
std::string session_program(const std::optional<std::string>& asked);

// The shell of a session that names no program.
inline std::string login_shell() { return session_program(std::nullopt); }

}  // namespace qd
