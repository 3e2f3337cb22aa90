#include "workspace/validation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "core/file_read.hpp"
#include "core/run_allocations.hpp"
#include "core/supervised.hpp"
#include "workspace/npm_environment.hpp"
#include "workspace/package_json.hpp"
#include "workspace/sandbox_copy.hpp"
#include "core/text_cut.hpp"

extern char** environ;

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

// npm in the working folder, under the memory bound. Scripts get a loopback of their own, so the
// abstract sockets of the user's session (the X server, a session bus) and this machine's
// servers are out of their reach. The installation runs code it was handed too (npm prepares a
// git dependency with a nested install that reads the clone's own configuration, whatever
// --ignore-scripts says), so it gets a network of its own as well, relayed to the internet for
// the registry.
Result<ProcessCommand> npm_in(const fs::path& working, std::vector<std::string> args, const Confining& confining,
                              NpmStep step, std::uint64_t memory_bytes) {
  TRY(ProcessCommand command, npm_command(working, std::move(args)));
  if (confining.confined)
    command.confinement = Confinement{{working},
                                      step == NpmStep::Install ? ConfinedNetwork::Relayed : ConfinedNetwork::Own,
                                      confining.readable, confining.tmpfs_bytes};
  command.memory_limit_bytes = memory_bytes;
  return command;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<std::string> local_registry_origin(std::string_view url) {
  url = trim_white_space(url);
  if (url.size() >= 2 && (url.front() == '"' || url.front() == '\'') && url.back() == url.front())
    url = url.substr(1, url.size() - 2);
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii_lower(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  std::string name = ascii_lower(host);
  while (name.ends_with('.')) name.pop_back();
  bool loopback_address = name.starts_with("127.") && name.find_first_not_of("0123456789.") == std::string::npos &&
                          std::count(name.begin(), name.end(), '.') == 3;
  if (name != "localhost" && !name.ends_with(".localhost") && name != "::1" && !loopback_address)
    return std::nullopt;
  return scheme + "://" + std::string(authority) + "/";
}

namespace {

// The text of a configuration or lock file, or nothing: the project is the user's, and a FIFO or
// device left under one of these names must not hold the validation's report.
std::string file_text(const fs::path& path) {
  constexpr std::uint64_t max_bytes = 64ull * 1024 * 1024;
  return read_regular_file(path, FollowLinks::Yes, max_bytes).value_or(std::string());
}

// The registry settings ("registry", "@scope:registry") of an npmrc file.
std::vector<std::string> npmrc_registries(const fs::path& path) {
  std::vector<std::string> out;
  const std::string text = file_text(path);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = trim_white_space(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.starts_with(';') || line.starts_with('#')) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (ascii_lower(trim_white_space(line.substr(0, eq))).ends_with("registry"))
      out.emplace_back(line.substr(eq + 1));
  }
  return out;
}

void lock_resolved(const json& entries, std::vector<std::string>& out) {
  if (!entries.is_object()) return;
  for (const auto& [name, entry] : entries.items()) {
    if (!entry.is_object()) continue;
    if (auto it = entry.find("resolved"); it != entry.end() && it->is_string()) out.push_back(it->get<std::string>());
    if (auto it = entry.find("dependencies"); it != entry.end()) lock_resolved(*it, out);
  }
}

// Where the user's npm registry is this machine (a registry server run locally), that
// registry: from the lock file's download addresses, which npm ci fetches as they stand, from
// the npm configuration of the environment, the project, the user (as npm finds it, by HOME)
// and the system. The isolated
// installation cannot reach it, and says so instead of leaving a bare connection error.
std::optional<std::string> local_registry(const fs::path& working, const fs::path& project) {
  std::vector<std::string> urls;
  try {
    const json lock = json::parse(file_text(working / "package-lock.json"));
    if (lock.is_object()) {
      if (auto it = lock.find("packages"); it != lock.end()) lock_resolved(*it, urls);
      if (auto it = lock.find("dependencies"); it != lock.end()) lock_resolved(*it, urls);
    }
  } catch (const json::exception&) {
  }
  for (char** p = environ; p && *p; ++p) {
    const std::string_view entry = *p;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name = ascii_lower(entry.substr(0, eq));
    if (name.starts_with("npm_config_") && name.ends_with("registry")) urls.emplace_back(entry.substr(eq + 1));
  }
  std::vector<fs::path> npmrcs = {project / ".npmrc", working / ".npmrc"};
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') npmrcs.push_back(fs::path(home) / ".npmrc");
  npmrcs.emplace_back("/etc/npmrc");
  for (const fs::path& file : npmrcs)
    for (std::string& url : npmrc_registries(file)) urls.push_back(std::move(url));
  for (const std::string& url : urls)
    if (auto origin = local_registry_origin(url)) return origin;
  return std::nullopt;
}

std::string ends_with_line(std::string output, std::string_view line) {
  if (!output.empty() && !output.ends_with('\n')) output += '\n';
  return output + std::string(line);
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

// Whether bubblewrap starts here with the confinement of `step` (the installation's needs
// slirp4netns too, and covers the scripts'): none, or why it did not. The sandboxed validation
// never runs npm without it.
Result<std::optional<std::string>> sandbox_start_failure(const fs::path& working, const Confining& confining,
                                                         NpmStep step) {
  TRY(ProcessCommand probe, npm_in(working, {}, confining, step, validation_memory_floor_bytes));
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

Result<StabilizeResult> validate_in(const fs::path& working, const fs::path& project, ValidationMode mode,
                                    const ValidationLimits& limits) {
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
  TRY(std::optional<std::string> refused,
      sandbox_start_failure(working, confining, install ? NpmStep::Install : NpmStep::Script));
  if (refused && sandbox)
    return unsuccessful("Validation unavailable: the isolated npm environment could not start its sandbox (" +
                        *refused + "). No source changes were accepted.");
  // Where bubblewrap cannot start, a direct run's scripts run unconfined, as direct runs always did.
  if (refused) confining.confined = false;
  if (install) {
    TRY(ProcessCommand install_command, npm_in(working, {"ci", "--ignore-scripts", "--no-audit", "--no-fund"},
                                               confining, NpmStep::Install, limits.script_memory_bytes));
    TRY(ProcessOutput installed, run_supervised(std::move(install_command), limits.install_seconds, watch));
    if (!installed.success) {
      std::string output = "Validation dependency preparation failed:\n" + installed.output;
      if (auto registry = local_registry(working, project))
        output = ends_with_line(std::move(output),
                                "The npm registry " + *registry +
                                    " is on this machine: the isolated installation reaches the internet, not this "
                                    "machine's own servers.");
      return unsuccessful(std::move(output));
    }
  }

  std::vector<std::string> blocks;
  for (const auto& name : scripts) {
    TRY(ProcessCommand run, npm_in(working, {"run", name}, confining, NpmStep::Script, limits.script_memory_bytes));
    TRY(ProcessOutput ran, run_supervised(std::move(run), limits.script_seconds,
                                          sandbox ? std::optional<GrowthWatch>(watch) : std::nullopt));
    blocks.push_back(std::string(sandbox ? sandbox_block_prefix : "") + "$ npm run " + name + "\n" + ran.output);
    // Scripts run unconfined (a direct run where bubblewrap does not start) have the network.
    if (!ran.success && !confining.confined) return unsuccessful(join_blocks(blocks));
    if (!ran.success)
      return unsuccessful(
          ends_with_line(join_blocks(blocks), sandbox ? sandbox_script_failure_note : direct_script_failure_note));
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
    return validate_in(ec ? given : absolute, ec ? given : absolute, mode, limits);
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
  return validate_in(run.path(), project, mode, limits);
}

std::uint64_t validation_memory_bound(std::uint64_t physical_bytes) {
  constexpr std::uint64_t mib = 1024 * 1024;
  return std::max(physical_bytes / 2 / mib * mib, validation_memory_floor_bytes);
}

std::uint64_t validation_memory_bound() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return validation_memory_floor_bytes;
  return validation_memory_bound(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size));
}

}  // namespace qd
