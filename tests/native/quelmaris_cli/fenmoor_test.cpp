/*
 * Checks how a repository request turns into a run of the agent: which arguments it gets, in which
 * folder it runs, and which requests are refused before anything is started. A table feeds
 * requests through the action and compares the fake agent's recorded calls with the expected ones.
 * The remaining tests cover a failing agent, whose output becomes the error, the time limit, and
 * the name that a pull needs. Where the request names the agent's path no version probe takes
 * place, so the recorded calls are repository runs alone.
 */
#include "quelmaris_cli/fenmoor.hpp"

#include <gtest/gtest.h>

#include "cli_fixture.hpp"
#include "support/files.hpp"

namespace qd::cli::test {
namespace {

class Fenmoor : public CliTest {
 protected:
  // The project lies below a real folder and is also reachable through a symlink, which lets a
  // case show that the agent runs in the resolved folder. The plain file serves the case of a root
  // that exists but is no directory.
  void SetUp() override {
    fs::create_directories(project());
    fs::create_symlink(project(), env_.root() / "link");
    qd::test::put_file(env_.root() / "file.txt", "x");
  }
  fs::path project() const { return env_.root() / "real" / "project"; }
};

struct RepoCase {
  const char* name;
  const char* action;
  std::string root;  // relative to the test root; "~" is the project folder
  std::optional<std::string> repository;
  std::optional<std::string> visibility;
  std::vector<std::string> argv;  // {dir} stands for the canonical project folder
  std::string failure;           // empty: the run succeeds
};

TEST_F(Fenmoor, ArgumentsAndWorkingFolder) {
  auto agent = FakeProgram::agent(dir("bin"), "1.13.45");
  agent.out("repo", "repo done\n");
  // Resolved once here because the expected arguments and the recorded working folder are both in
  // canonical form.
  const std::string d = fs::canonical(project()).string();
  // An absent visibility means private, whereas an empty one is refused. Status and list take no
  // name or visibility, so the "ignored" values must not reach the arguments. Names are trimmed
  // before they are checked, so " -x" still counts as beginning with a dash. The last case is
  // wrong twice and fixes the order: the folder is checked before the action.
  const std::vector<RepoCase> cases = {
      {"status", "status", "~", std::nullopt, std::nullopt, {"repo", "status"}, ""},
      {"list", "list", "  ~  ", "ignored", "ignored", {"repo", "list"}, ""},
      {"list capital", "List", "~", std::nullopt, std::nullopt, {}, "Unsupported Fenmoor repository action."},
      {"push default", "push", "~", std::nullopt, std::nullopt, {"repo", "push", d, "--yes", "--visibility", "private"}, ""},
      {"push restricted named", "push", "~", " demo ", "restricted",
       {"repo", "push", d, "--yes", "--visibility", "restricted", "--name", "demo"}, ""},
      {"push blank name", "push", "~", " \t", "public", {"repo", "push", d, "--yes", "--visibility", "public"}, ""},
      {"push Public", "push", "~", std::nullopt, "Public", {}, "Visibility must be private, restricted, or public."},
      {"push empty visibility", "push", "~", std::nullopt, "", {}, "Visibility must be private, restricted, or public."},
      {"push dash name", "push", "~", " -x", std::nullopt, {}, "Repository name cannot begin with a dash."},
      {"pull", "pull", "~", " demo ", std::nullopt, {"repo", "pull", "demo", "--output", d}, ""},
      {"pull without name", "pull", "~", std::nullopt, std::nullopt, {}, "Repository name is required for pull."},
      {"pull blank name", "pull", "~", "  ", std::nullopt, {}, "Repository name is required for pull."},
      {"pull dash name", "pull", "~", "--help", std::nullopt, {}, "Repository name cannot begin with a dash."},
      {"symlinked root", "status", "link", std::nullopt, std::nullopt, {"repo", "status"}, ""},
      {"file root", "status", "file.txt", std::nullopt, std::nullopt, {}, "Project path must be an existing directory."},
      {"bad folder, bad action", "nope", "missing", std::nullopt, std::nullopt, {},
       "Invalid project directory: No such file or directory (os error 2)"},
  };
  // Counts the runs expected so far; a refused request must leave it as it is.
  std::size_t runs = 0;
  for (const auto& c : cases) {
    std::string root = c.root;
    // Only the tilde is replaced, so blanks around it stay in the root and test the trimming.
    // Other roots are joined to the test root.
    if (auto tilde = root.find('~'); tilde != std::string::npos) root.replace(tilde, 1, project().string());
    else root = (env_.root() / root).string();
    FenmoorRepoRequest r{agent.path().string(), c.action, root, c.repository, c.visibility};
    auto out = run_fenmoor_repo_action(r, cache_);
    if (!c.failure.empty()) {
      EXPECT_EQ(error_of(out), c.failure) << c.name;
      EXPECT_EQ(agent.call_count(), runs) << c.name << ": the agent must not run";
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ(*out, "repo done\n") << c.name;
    auto calls = agent.calls();
    ASSERT_EQ(calls.size(), ++runs) << c.name;
    EXPECT_EQ(calls.back().argv, c.argv) << c.name;
    EXPECT_EQ(calls.back().cwd, d) << c.name;
    EXPECT_EQ(calls.back().env, identity_env()) << c.name;
  }
}

TEST_F(Fenmoor, AgentFailurePassesThroughAndDetectionServesNoPath) {
  auto agent = FakeProgram::agent(dir("bin"), "1.13.45");
  // The text must come back as the error unchanged, final line break included.
  agent.out("repo", "Not signed in to Fenmoor.\n").exit_status("repo", 1);
  set_path({agent.folder()});
  // No cliPath: the detected copy runs.
  auto out = run_fenmoor_repo_action({std::nullopt, "status", project().string(), std::nullopt, std::nullopt}, cache_);
  EXPECT_EQ(error_of(out), "Not signed in to Fenmoor.\n");
  // The version probe made by detection is recorded first, so the repository run is the last call.
  EXPECT_EQ(agent.calls().back().argv, args({"repo", "status"}));
}

TEST_F(Fenmoor, TimeLimitEndsTheRun) {
  auto agent = FakeProgram::agent(dir("bin"), "1.13.45");
  agent.delay("repo", "30");
  // The last argument is the limit in seconds, set far below the fake's delay of 30.
  auto out = run_fenmoor_repo_action({agent.path().string(), "list", project().string(), std::nullopt, std::nullopt},
                                     cache_, 1);
  EXPECT_EQ(error_of(out), "Timed out after 1s waiting for the process to finish. It has been terminated.");
  // The path was given, so no probe came before and the first call is the run itself.
  EXPECT_TRUE(process_group_gone(agent.calls().at(0).pid));
}

TEST(PullName, Required) {
  EXPECT_EQ(error_of(require_pull_repository_name(std::nullopt)), "Repository name is required for pull.");
  EXPECT_EQ(error_of(require_pull_repository_name(std::string())), "Repository name is required for pull.");
  // On an error value_or gives an empty string, so the comparison fails instead of throwing.
  EXPECT_EQ(require_pull_repository_name(std::string("demo")).value_or(""), "demo");
}

}  // namespace
}  // namespace qd::cli::test
