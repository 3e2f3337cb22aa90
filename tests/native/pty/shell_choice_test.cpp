/*
 * Checks which program a session starts: an asked program is used even when it is empty, otherwise
 * SHELL if it is set and not empty, otherwise /bin/bash.
 */
#include "pty/shell_choice.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_env.hpp"

namespace qd {
namespace {

TEST(SessionProgram, AskedProgramElseShellElseBash) {
  struct Case {
    const char* what;
    std::optional<std::string> asked;
    std::optional<std::string> shell_variable;
    std::string expected;
  };
  const Case cases[] = {
      {"an asked program wins over SHELL", "/usr/bin/python3", "/usr/bin/zsh", "/usr/bin/python3"},
      {"an asked empty program stays the caller's choice", "", "/usr/bin/zsh", ""},
      {"no program asked: SHELL", std::nullopt, "/usr/bin/zsh", "/usr/bin/zsh"},
      {"no program asked, SHELL unset", std::nullopt, std::nullopt, "/bin/bash"},
      {"no program asked, SHELL empty", std::nullopt, "", "/bin/bash"},
  };
  for (const Case& c : cases) {
    test::TempEnv env;
    env.set("SHELL", c.shell_variable);
    EXPECT_EQ(session_program(c.asked), c.expected) << c.what;
    // login_shell takes no asked program, so only rows without one state its result; in the first
    // row it would give zsh, not python3.
    if (!c.asked) {
      EXPECT_EQ(login_shell(), c.expected) << c.what;
    }
  }
}

}  // namespace
}  // namespace qd
