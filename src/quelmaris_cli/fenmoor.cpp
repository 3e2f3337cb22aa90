/*
 * Turns a repository request into one run of the agent's "repo" subcommand and returns the result
 * of that run. The project folder is resolved first, then the action selects the argument list,
 * and only a request that passes its checks reaches the program lookup and the launch.
 */
#include "quelmaris_cli/fenmoor.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/text_cut.hpp"
#include "core/utf8_text.hpp"

namespace qd::cli {

namespace {

// A name the agent would take for an option rather than a repository.
constexpr std::string_view dash_name_message = "Repository name cannot begin with a dash.";

// Makes blank text equal to absent text: a name of spaces means no --name for a push and a refusal
// for a pull.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Expects a trimmed name; otherwise " --yes" would slip past the test on the first character.
Result<void> refuse_option_like(const std::string& name) {
  if (!name.empty() && name.front() == '-') return fail(std::string(dash_name_message));
  return {};
}

Result<std::string> canonical_directory(const std::string& root_path) {
  const std::string trimmed(trim_white_space(root_path));
  struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
  };
  // realpath allocates the result when given a null buffer, so it must be released with free. It
  // also fails for a path that does not exist, including a blank one.
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(trimmed.c_str(), nullptr));
  if (!resolved) return fail("Invalid project directory: " + os_error_text(errno));
  struct stat st {};
  // realpath succeeds for ordinary files too, hence the separate directory test.
  if (::stat(resolved.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("Project path must be an existing directory.");
  return std::string(resolved.get());
}

}  // namespace

Result<std::string> require_pull_repository_name(const std::optional<std::string>& trimmed_name) {
  if (!trimmed_name || trimmed_name->empty()) return fail("Repository name is required for pull.");
  return *trimmed_name;
}

Result<std::string> run_fenmoor_repo_action(const FenmoorRepoRequest& r, CliDetectionCache& cache,
                                            std::uint64_t time_limit_seconds) {
  TRY(std::string dir, canonical_directory(r.root_path));
  const std::string dir_text = utf8_lossy(dir);
  std::vector<std::string> args;
  if (r.action == "list") {
    args = {"repo", "list"};
  } else if (r.action == "status") {
    args = {"repo", "status"};
  } else if (r.action == "push") {
    // Only an absent visibility becomes "private"; empty text or "Public" is refused, as the
    // comparison is exact.
    const std::string visibility = r.visibility.value_or("private");
    if (visibility != "private" && visibility != "restricted" && visibility != "public")
      return fail("Visibility must be private, restricted, or public.");
    args = {"repo", "push", dir_text, "--yes", "--visibility", visibility};
    if (auto name = trimmed_or_none(r.repository_name)) {
      TRY_VOID(refuse_option_like(*name));
      args.push_back("--name");
      args.push_back(*name);
    }
  } else if (r.action == "pull") {
    TRY(std::string name, require_pull_repository_name(trimmed_or_none(r.repository_name)));
    TRY_VOID(refuse_option_like(name));
    args = {"repo", "pull", name, "--output", dir_text};
  } else {
    return fail("Unsupported Fenmoor repository action.");
  }
  // Looked up last, so a refused request never sets off version probes.
  ProcessCommand command = cli_command(resolve_cli_program(r.cli_path, cache), std::move(args));
  // "list" and "status" carry no folder among their arguments; the working folder alone tells the
  // agent which project is meant.
  command.cwd = dir;
  return run_checked(std::move(command), time_limit_seconds);
}

}  // namespace qd::cli
