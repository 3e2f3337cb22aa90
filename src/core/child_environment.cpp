#include "core/supervised_internal.hpp"

#include <cerrno>
#include <string_view>

#include "core/executable_lookup.hpp"

extern char** environ;

namespace qd {

std::map<std::string, std::string> child_environment(const ProcessCommand& command) {
  std::map<std::string, std::string> env;
  for (char** p = environ; p && *p; ++p) {
    std::string_view entry = *p;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : command.env) {
    if (value) env[name] = *value;
    else env.erase(name);
  }
  return env;
}

// The program as the child's own PATH finds it. Empty PATH entries (the current folder) are
// skipped: a project folder must not be able to plant a program we meant to take from the system.
Result<std::string> resolve_program(const std::string& program, const std::map<std::string, std::string>& env) {
  if (program.empty()) return fail(os_error_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  const auto it = env.find("PATH");
  const std::string_view search = it != env.end() ? std::string_view(it->second) : "/bin:/usr/bin";
  PathSearch found = search_path_list(search, program, PathMatches::First);
  if (!found.found.empty()) return found.found.front().string();
  return fail(os_error_text(found.denied ? EACCES : ENOENT));
}

}  // namespace qd
