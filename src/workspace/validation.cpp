#include "workspace/validation.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "core/run_allocations.hpp"
#include "core/supervised.hpp"
#include "workspace/npm_environment.hpp"
#include "workspace/package_json.hpp"
#include "workspace/sandbox_copy.hpp"
#include "core/text_cut.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* validation_scripts[] = {"lint", "typecheck", "check", "build"};

StabilizeResult unsuccessful(std::string message) { return StabilizeResult{false, std::move(message)}; }

std::vector<std::string> present_scripts(const json& package) {
  std::vector<std::string> out;
  if (!package.is_object()) return out;
  auto scripts = package.find("scripts");
  if (scripts == package.end() || !scripts->is_object()) return out;
  for (const char* name : validation_scripts) {
    auto it = scripts->find(name);
    if (it != scripts->end() && it->is_string()) out.emplace_back(name);
  }
  return out;
}

bool needs_install(const json& package) {
  if (!package.is_object()) return false;
  for (const char* key : {"dependencies", "devDependencies"}) {
    auto it = package.find(key);
    if (it != package.end() && it->is_object() && !it->empty()) return true;
  }
  return false;
}

bool is_regular_file_here(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// How the npm children of one validation are confined: not at all (a direct run where
// bubblewrap does not start), or to the working folder, which holds the npm cache and the
// validation's temporary folder, and the run's own temporary folder.
struct Confining {
  bool confined = false;
  std::uint64_t tmpfs_bytes = confined_tmpfs_default_bytes;
  std::vector<fs::path> readable = {};
};

enum class NpmStep { Install, Script };

// npm in the working folder. Only the installation, which runs no code of the project, keeps the
// network, for the registry; scripts get a loopback of their own, so the abstract sockets of the
// user's session (the X server, a session bus) are out of their reach.
Result<ProcessCommand> npm_in(const fs::path& working, std::vector<std::string> args, const Confining& confining,
                              NpmStep step) {
  TRY(ProcessCommand command, npm_command(working, std::move(args)));
  if (confining.confined)
    command.confinement = Confinement{{working},
                                      step == NpmStep::Install ? ConfinedNetwork::Shared : ConfinedNetwork::Own,
                                      confining.readable, confining.tmpfs_bytes};
  return command;
}

// Folders where Node looks for packages above a project run in place ("node_modules" of each
// parent): a project inside a workspace finds the packages hoisted there, read-only.
std::vector<fs::path> parent_package_folders(const fs::path& project) {
  std::vector<fs::path> out;
  for (fs::path up = project.parent_path(); !up.empty(); up = up.parent_path()) {
    std::error_code ec;
    if (fs::is_directory(up / "node_modules", ec)) out.push_back(up / "node_modules");
    if (up == up.root_path()) break;
  }
  return out;
}

std::string first_line(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = trim_white_space(text.substr(0, end));
    if (!line.empty()) return std::string(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

// Whether bubblewrap starts here with the confinement the scripts get: none, or why it did not.
// The sandboxed validation never runs npm without it.
Result<std::optional<std::string>> sandbox_start_failure(const fs::path& working, const Confining& confining) {
  TRY(ProcessCommand probe, npm_in(working, {}, confining, NpmStep::Script));
  probe.program = "true";
  auto ran = supervise(std::move(probe), 60);
  if (!ran) {
    if (!ran.error().start) return fail(std::move(ran.error().message));
    return std::optional<std::string>(std::move(ran.error().start->reason));
  }
  if (ran->success) return std::optional<std::string>();
  std::string why = first_line(ran->output);
  return std::optional<std::string>(why.empty() ? "bubblewrap ended without starting the program" : why);
}

std::string join_blocks(const std::vector<std::string>& blocks) {
  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += blocks[i];
  }
  return out;
}

Result<StabilizeResult> validate_in(const fs::path& working, ValidationMode mode, const ValidationLimits& limits) {
  TRY(std::optional<json> package, read_package_json(working));
  if (!package)
    return unsuccessful(
        "Validation skipped: no package.json. Review these files with the agent before applying an automated code "
        "plan.");
  const std::vector<std::string> scripts = present_scripts(*package);
  if (scripts.empty())
    return unsuccessful(
        "Validation skipped: define a lint, typecheck, check or build script before automated application.");

  const bool sandbox = mode == ValidationMode::Sandbox;
  const GrowthWatch watch{working, limits.growth_bytes};
  const bool install = sandbox && needs_install(*package);
  if (install && !is_regular_file_here(working / "package-lock.json"))
    return unsuccessful(
        "Validation unavailable: the isolated npm environment requires package-lock.json. No source changes were "
        "accepted.");
  Confining confining{true, limits.tmpfs_bytes, sandbox ? std::vector<fs::path>{} : parent_package_folders(working)};
  TRY(std::optional<std::string> refused, sandbox_start_failure(working, confining));
  if (refused && sandbox)
    return unsuccessful("Validation unavailable: the isolated npm environment could not start its sandbox (" +
                        *refused + "). No source changes were accepted.");
  // Where bubblewrap cannot start, a direct run's scripts run unconfined, as direct runs always did.
  if (refused) confining.confined = false;
  if (install) {
    TRY(ProcessCommand install_command,
        npm_in(working, {"ci", "--ignore-scripts", "--no-audit", "--no-fund"}, confining, NpmStep::Install));
    TRY(ProcessOutput installed, run_supervised(std::move(install_command), limits.install_seconds, watch));
    if (!installed.success) return unsuccessful("Validation dependency preparation failed:\n" + installed.output);
  }

  std::vector<std::string> blocks;
  for (const auto& name : scripts) {
    TRY(ProcessCommand run, npm_in(working, {"run", name}, confining, NpmStep::Script));
    run.memory_limit_bytes = limits.script_memory_bytes;
    TRY(ProcessOutput ran, run_supervised(std::move(run), limits.script_seconds,
                                          sandbox ? std::optional<GrowthWatch>(watch) : std::nullopt));
    blocks.push_back(std::string(sandbox ? sandbox_block_prefix : "") + "$ npm run " + name + "\n" + ran.output);
    if (!ran.success) return unsuccessful(join_blocks(blocks));
  }
  return StabilizeResult{true, join_blocks(blocks)};
}

}  // namespace

ordered_json encode_stabilize_result(const StabilizeResult& r) {
  ordered_json o = ordered_json::object();
  o["success"] = r.success;
  o["output"] = r.output;
  return o;
}

Result<StabilizeResult> run_workspace_stabilize(std::string_view root_path, ValidationMode mode,
                                                const ValidationLimits& limits) {
  const std::string_view trimmed = trim_white_space(root_path);
  if (trimmed.empty()) return fail("Workspace root is empty");
  // The folder as given; made absolute (the same folder) for bubblewrap, which needs such paths.
  if (mode == ValidationMode::Direct) {
    std::error_code ec;
    const fs::path given{std::string(trimmed)};
    fs::path absolute = fs::absolute(given, ec);
    return validate_in(ec ? given : absolute, mode, limits);
  }

  std::error_code ec;
  const fs::path project = fs::canonical(fs::path(std::string(trimmed)), ec);
  if (ec) return fail("Workspace cannot be resolved: " + os_error_text(ec.value()));
  struct stat st {};
  if (::stat(project.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("Workspace root must be a real directory");

  // Released by its destructor on every way out, the copy and the npm cache with it.
  TRY(RunAllocation run, allocate_run("stabilize", stabilize_run_reservation_bytes));
  SandboxBudget budget;
  TRY_VOID(copy_workspace_sandbox(project, run.path(), project, 0, budget));
  return validate_in(run.path(), mode, limits);
}

}  // namespace qd
