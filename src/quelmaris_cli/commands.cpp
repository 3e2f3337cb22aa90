#include "quelmaris_cli/commands.hpp"

#include <memory>

#include "core/dispatcher.hpp"
#include "core/window_guard.hpp"
#include "quelmaris_cli/fenmoor.hpp"

namespace qd::cli {

namespace {

using Services = std::shared_ptr<const CliServices>;

Result<CommandValue> detect_body(const CliServices& s, const Args& a) {
  TRY_VOID(require_main_window(a.context()));
  TRY(bool refresh, a.boolean("refresh"));
  if (refresh) s.cache->clear();
  auto found = s.cache->detect();
  if (!found) return nullptr;
  return json(found->path);
}

Result<CommandValue> status_body(const CliServices& s, const Args& a) {
  TRY_VOID(require_main_window(a.context()));
  return write_bundled_cli_status(bundled_cli_status(find_bundled_cli_package(s.package_locations()), *s.cache));
}

Result<CommandValue> install_body(const CliServices& s, const Args& a) {
  TRY_VOID(require_main_window(a.context()));
  auto package = find_bundled_cli_package(s.package_locations());
  if (!package) return fail(std::string(bundled_cli_missing_message));
  TRY(std::string text, install_cli_package(*package, s.install_settings(), *s.cache));
  return json(std::move(text));
}

Result<CommandValue> fenmoor_body(const CliServices& s, const Args& a) {
  TRY_VOID(require_main_window(a.context()));
  FenmoorRepoRequest r;
  TRY(r.cli_path, a.opt_text("cliPath"));
  TRY(r.action, a.text("action"));
  TRY(r.root_path, a.text("rootPath"));
  TRY(r.repository_name, a.opt_text("repositoryName"));
  TRY(r.visibility, a.opt_text("visibility"));
  TRY(std::string output, run_fenmoor_repo_action(r, *s.cache));
  return json(std::move(output));
}

}  // namespace

void register_cli_commands(Dispatcher& d, CliServices services) {
  Services s = std::make_shared<const CliServices>(std::move(services));
  d.add(Command{"detect_quelmaris_cli", CommandKind::Async, [s](const Args& a) { return detect_body(*s, a); },
                detect_task_failed});
  d.add(Command{"get_bundled_cli_status", CommandKind::Async, [s](const Args& a) { return status_body(*s, a); },
                status_task_failed});
  d.add(Command{"install_bundled_cli", CommandKind::Async, [s](const Args& a) { return install_body(*s, a); },
                install_task_failed});
  d.add(Command{"run_fenmoor_repo_command", CommandKind::Async, [s](const Args& a) { return fenmoor_body(*s, a); },
                fenmoor_task_failed});
}

}  // namespace qd::cli
