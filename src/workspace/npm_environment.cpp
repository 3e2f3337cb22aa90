#include "workspace/npm_environment.hpp"

#include <algorithm>
#include <system_error>

extern char** environ;

namespace qd {

namespace fs = std::filesystem;

namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool npm_inherits(std::string_view name) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
  return std::find(npm_inherited_names.begin(), npm_inherited_names.end(), upper) != npm_inherited_names.end();
}

Result<ProcessCommand> npm_command(const fs::path& working, std::vector<std::string> args) {
  ProcessCommand command{"npm", std::move(args), working, {}};
  // The supervisor starts a child from this process's environment and applies `env` on top, so
  // the names that may not reach npm are listed for removal, read just before the start. Keys,
  // tokens and HOME of the user must not reach a project's scripts.
  for (char** p = environ; p && *p; ++p) {
    std::string_view entry = *p;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = entry.substr(0, eq);
    if (!npm_inherits(name)) command.env[std::string(name)] = std::nullopt;
  }
  const fs::path tmp = working / validation_tmp_folder_name;
  std::error_code ec;
  fs::create_directories(tmp, ec);
  if (ec) return fail(os_error_text(ec.value()));
  for (const char* name : {"TMP", "TEMP", "TMPDIR"}) command.env[name] = tmp.string();
  command.env["npm_config_cache"] = (working / validation_npm_cache_folder_name).string();
  return command;
}

}  // namespace qd
