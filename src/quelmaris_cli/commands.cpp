/*
 * Binds the agent command names to bodies that unpack the arguments, call the worker functions and
 * wrap their results as JSON values. Each body checks the calling window before it reads an
 * argument or touches a service, and returns at the first step that fails. The services sit in one
 * shared, constant structure that the registered handlers capture. The detection cache it points
 * to is shared state: a refresh or a fresh probe made by one command is what the next one sees.
 */
#include "quelmaris_cli/commands.hpp"

#include <memory>

#include "core/dispatcher.hpp"
#include "core/window_guard.hpp"
#include "quelmaris_cli/auth_status.hpp"
#include "quelmaris_cli/fenmoor.hpp"
#include "quelmaris_cli/service_proxy.hpp"
#include "quelmaris_cli/sign_in.hpp"

namespace qd::cli {

namespace {

using Services = std::shared_ptr<const CliServices>;

// Answers with the path of the detected agent, or JSON null when there is none; finding nothing is
// not an error here.
Result<CommandValue> detect_body(const CliServices& s, const Args& a) {
  TRY_VOID(require_main_window(a.context()));
  TRY(bool refresh, a.boolean("refresh"));
  // Clearing first forces a new probe. Without it, detect() may answer from a result up to 300
  // seconds old, or 15 seconds when nothing was found, under the default limits.
  if (refresh) s.cache->clear();
  auto found = s.cache->detect();
  if (!found) return nullptr;
  return json(found->path);
}

// Unlike install_body, neither a build that packs no agent nor a package file that cannot be found
// ends this command with an error: both travel on as empty optionals and become part of the
// status.
Result<CommandValue> status_body(const CliServices& s, const Args& a) {
  TRY_VOID(require_main_window(a.context()));
  const auto packed = s.packed_agent();
  const auto package = packed ? find_bundled_cli_package(s.package_locations(), packed->file_name) : std::nullopt;
  return write_bundled_cli_status(bundled_cli_status(packed, package, *s.cache));
}

// The cheap refusals come first: no packed agent, no package file, no usable prefix. npm is
// reached only when all three are settled.
Result<CommandValue> install_body(const CliServices& s, const Args& a) {
  TRY_VOID(require_main_window(a.context()));
  const auto packed = s.packed_agent();
  if (!packed) return fail(std::string(no_packed_agent_message));
  auto package = find_bundled_cli_package(s.package_locations(), packed->file_name);
  if (!package) return fail(std::string(bundled_cli_missing_message));
  TRY(std::filesystem::path prefix, s.install_prefix());
  // The digest and the version come from the same record that named the file, so the package
  // checked, installed and then detected is the one this build describes. The call can take
  // minutes: npm alone is given 180 seconds by default.
  TRY(std::string text,
      install_cli_package(*package, InstallSettings{packed->sha256, packed->version, prefix, s.npm_seconds}, *s.cache));
  return json(std::move(text));
}

// Only the presence and type of arguments are settled here; which combinations make sense is
// decided by run_fenmoor_repo_action. A "pull" without repositoryName, for example, passes this
// body and is refused there.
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

Result<CommandValue> login_body(const CliServices& s, const Args& a) {
  TRY_VOID(require_main_window(a.context()));
  TRY(auto cli_path, a.opt_text("cliPath"));
  TRY(std::string email, a.text("email"));
  TRY(std::string password, a.text("password"));
  TRY(std::string text, cli_login(cli_path, email, password, *s.cache));
  return json(std::move(text));
}

Result<CommandValue> terminal_login_body(const CliServices& s, const Args& a) {
  TRY_VOID(require_main_window(a.context()));
  TRY(auto cli_path, a.opt_text("cliPath"));
  TRY(std::string text, open_login_terminal(cli_path, *s.cache));
  return json(std::move(text));
}

Result<CommandValue> logout_body(const CliServices& s, const Args& a) {
  TRY_VOID(require_main_window(a.context()));
  TRY(auto cli_path, a.opt_text("cliPath"));
  TRY(std::string text, cli_logout(cli_path, *s.cache));
  return json(std::move(text));
}

Result<CommandValue> update_body(const CliServices& s, const Args& a) {
  TRY_VOID(require_main_window(a.context()));
  TRY(auto cli_path, a.opt_text("cliPath"));
  TRY(std::string text, cli_update(cli_path, *s.cache));
  return json(std::move(text));
}

Result<CommandValue> auth_status_body(const CliServices& s, const Args& a) {
  TRY_VOID(require_main_window(a.context()));
  TRY(bool verify, a.boolean("verify"));
  TRY(auto cli_path, a.opt_text("cliPath"));
  // The status never fails once the caller is accepted: a broken check is a status too.
  try {
    AuthCheckSettings settings;
    settings.net = s.net;
    return write_auth_status(cli_auth_status(verify, cli_path, *s.cache, settings));
  } catch (const std::exception&) {
    // Puts a fixed description in place of the exception's own text, so the caller still receives
    // the same kind of answer as from a completed check.
    return write_auth_status(auth_status_task_failed(auth_status_task_description));
  }
}

// Uses none of the services, which is why it is registered directly rather than through a
// capturing lambda. A missing token is answered with JSON null, not with an error.
Result<CommandValue> auth_token_body(const Args& a) {
  TRY_VOID(require_main_window(a.context()));
  auto token = quelmaris_auth_token();
  if (!token) return nullptr;
  return json(*token);
}

// The token and the body are optional and are handed on as absent rather than as empty text, so
// the request code can tell the two apart.
Result<CommandValue> proxy_body(const CliServices& s, const Args& a) {
  TRY_VOID(require_main_window(a.context()));
  TRY(std::string method, a.text("method"));
  TRY(std::string url, a.text("url"));
  TRY(auto token, a.opt_text("token"));
  TRY(auto body, a.opt_text("body"));
  TRY(HttpProxyResponse response, proxy_http_request(method, url, token, body, s.net));
  return write_http_proxy_response(response);
}

}  // namespace

void register_cli_commands(Dispatcher& d, CliServices services) {
  // Each handler holds a copy of this pointer, so the services live as long as any registered
  // command. The cache inside is a plain pointer that nothing here owns: it must outlive the
  // dispatcher's use of the commands.
  Services s = std::make_shared<const CliServices>(std::move(services));
  d.add(Command("detect_quelmaris_cli", [s](const Args& a) {
          return detect_body(*s, a);
        }).failing_with(detect_task_failed));
  d.add(Command("get_bundled_cli_status", [s](const Args& a) {
          return status_body(*s, a);
        }).failing_with(status_task_failed));
  d.add(Command("install_bundled_cli", [s](const Args& a) {
          return install_body(*s, a);
        }).failing_with(install_task_failed));
  d.add(Command("run_fenmoor_repo_command", [s](const Args& a) {
          return fenmoor_body(*s, a);
        }).failing_with(fenmoor_task_failed));
  d.add(Command("quelmaris_login", [s](const Args& a) { return login_body(*s, a); }).failing_with(login_task_failed));
  // The program lookup may wait for a detection (up to eight probes): off the GTK thread.
  d.add(Command("launch_quelmaris_login", [s](const Args& a) {
          return terminal_login_body(*s, a);
        }).on(Executor::lane("quelmaris-cli")));
  d.add(
      Command("quelmaris_logout", [s](const Args& a) { return logout_body(*s, a); }).failing_with(logout_task_failed));
  d.add(Command("run_quelmaris_update", [s](const Args& a) {
          return update_body(*s, a);
        }).failing_with(update_task_failed));
  // Has no failing_with text, because auth_status_body turns a standard exception into a status
  // itself.
  d.add(Command("quelmaris_auth_status", [s](const Args& a) { return auth_status_body(*s, a); }));
  // Reads the session files: off the GTK thread, answered like a synchronous command.
  d.add(Command("quelmaris_auth_token", auth_token_body).on(Executor::lane("quelmaris-cli")));
  d.add(Command("quelmaris_http_proxy", [s](const Args& a) {
          return proxy_body(*s, a);
        }).failing_with(proxy_task_failed));
}

}  // namespace qd::cli
