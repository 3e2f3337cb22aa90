// Readiness: which V4 runtime folder and Python the settings, the environment and the default
// folder lead to, the agent found, and the campaign worker's status.
#include <sys/stat.h>

#include <gmock/gmock.h>

#include "fixture.hpp"
#include "support/files.hpp"

namespace qd::ecosystem::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The helpers build runtime folders and programs under the test's private root and return their
// paths, so a case can name them as a setting, as a variable or as the expected answer.
class Readiness : public EcosystemTest {
 protected:
  // Without the script the folder still exists, which lets a test tell v4Path from v4Present.
  fs::path make_runtime(const std::string& name, bool with_script) {
    const fs::path dir = env_.root() / name;
    fs::create_directories(dir);
    if (with_script) test::put_file(dir / "main_agent.py", "print('v4')\n");
    return dir;
  }
  // The mode is set explicitly after writing, so the umask has no say. With 0644 no execute bit is
  // set, and the file is not executable even for root.
  fs::path make_program(const std::string& name, bool executable) {
    const fs::path p = env_.root() / "bin" / name;
    test::put_file(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), executable ? 0755 : 0644);
    return p;
  }
  // Both paths are replaced on each call, so nullopt clears what an earlier case left. The slot's
  // mutex is held because the commands share the value.
  void settings(std::optional<std::string> runtime, std::optional<std::string> python) {
    std::lock_guard lock(state_.settings->mutex);
    state_.settings->value.v4_runtime_path = std::move(runtime);
    state_.settings->value.v4_python_path = std::move(python);
  }
};

// An absent v4_path expects JSON null. `present` is separate from it, as a folder can be reported
// although its script is missing.
struct FolderCase {
  const char* name;
  std::optional<std::string> setting;  // "<set>", "<bare>", "<default>" stand for the folders below
  std::optional<std::string> env;
  bool default_has_script;
  std::optional<std::string> v4_path;
  bool present;
};

// The order is a non-empty setting, then the variable even when empty, then the default folder if
// it has the script. A candidate once taken is not passed over for lacking the script: with the
// variable on bare-runtime and a complete default folder, v4Path is still bare-runtime and
// v4Present is false.
TEST_F(Readiness, RuntimeFolderFirstMatchWins) {
  const std::string set = make_runtime("set-runtime", true).string();
  const std::string bare = make_runtime("bare-runtime", false).string();
  const fs::path def = make_runtime("default-runtime", false);
  // Set before install(), which passes `services` to the commands.
  services.v4_default_root = def;
  const std::vector<FolderCase> cases = {
      {"setting wins", set, bare, true, set, true},
      {"empty setting falls to the variable", "", set, true, set, true},
      {"variable naming a folder without the script", std::nullopt, bare, true, bare, false},
      {"empty variable is still taken", std::nullopt, "", true, "", false},
      {"setting kept as it is, not trimmed", " " + set, std::nullopt, true, " " + set, false},
      {"default folder when its script exists", std::nullopt, std::nullopt, true, def.string(), true},
      {"no default without its script", std::nullopt, std::nullopt, false, std::nullopt, false},
  };
  install();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings(c.setting, std::nullopt);
    // nullopt unsets the variable while "" sets it to nothing, and the two lead to different
    // answers.
    env_.set("QUELMARIS_V4_AGENT_DIR", c.env);
    std::error_code ec;
    // The default folder is shared by the cases, so each one adds or removes the script to suit
    // itself.
    if (c.default_has_script)
      test::put_file(def / "main_agent.py", "");
    else
      fs::remove(def / "main_agent.py", ec);
    const json r = ok("ecosystem_readiness");
    EXPECT_EQ(r["v4Path"], c.v4_path ? json(*c.v4_path) : json(nullptr));
    EXPECT_EQ(r["v4Present"], c.present);
  }
}

struct PythonCase {
  const char* name;
  std::optional<std::string> setting;
  std::optional<std::string> env;
  std::optional<std::string> found;
};

// The first match is final here too: a variable naming py-plain gives null, although a runnable
// python3 is on PATH. A bare name is searched along PATH and comes back as a full path.
TEST_F(Readiness, PythonFirstMatchWinsAndMustBeRunnable) {
  const std::string runnable = make_program("py-run", true).string();
  const std::string plain = make_program("py-plain", false).string();
  make_program("python3", true);
  const std::string bin = (env_.root() / "bin").string();
  // Replaces the whole PATH, so a python3 installed on the machine cannot be found instead of the
  // one made above.
  env_.set("PATH", bin + ":/nonexistent");
  const std::vector<PythonCase> cases = {
      {"setting wins", runnable, plain, runnable},
      {"empty setting falls to the variable", "", runnable, runnable},
      {"variable naming a file that is not executable", std::nullopt, plain, std::nullopt},
      {"bare name looked up along PATH", std::nullopt, "py-run", bin + "/py-run"},
      {"default python3 on PATH", std::nullopt, std::nullopt, bin + "/python3"},
      {"a name found nowhere", "no-such-python", std::nullopt, std::nullopt},
      {"a folder is no program", bin, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings(std::nullopt, c.setting);
    env_.set("QUELMARIS_V4_PYTHON", c.env);
    const json r = ok("ecosystem_readiness");
    EXPECT_EQ(r["python"], c.found ? json(*c.found) : json(nullptr));
  }
}

// The reply is compared as text, because comparing parsed objects would not show the order of the
// members. checkedAt changes from run to run, so its value is taken from the reply and put into
// the expected text.
TEST_F(Readiness, RecordInKeyOrderWithAgentAndSocial) {
  services.detect_cli = [] { return std::optional<CliFound>(CliFound{"/opt/q/bin/quelmaris", "1.4.0"}); };
  // Answers for whatever name it is asked, so "python3" becomes "/usr/bin/python3" whether or not
  // the machine has that file.
  services.find_executable = [](const std::string& name) { return std::optional<std::string>("/usr/bin/" + name); };
  const Reply r = call("ecosystem_readiness");
  ASSERT_TRUE(r.ok) << r.message;
  const json j = json::parse(r.json_text);
  EXPECT_EQ(r.json_text, R"({"checkedAt":)" + std::to_string(j["checkedAt"].get<std::uint64_t>()) +
                             R"(,"cliPath":"/opt/q/bin/quelmaris","cliVersion":"1.4.0","platform":"linux",)"
                             R"("python":"/usr/bin/python3","social":{"accounts":[],"active":null,"enabled":false,)"
                             R"("history":[],"paired":false,"running":false,"supported":false,"worker":null},)"
                             R"("v4Path":null,"v4Present":false})");
}

// An error from the worker's status refuses the whole command with its text unchanged, instead of
// giving a record with a gap in it.
TEST_F(Readiness, NoAgentAndADamagedWorkerState) {
  services.social_status = [](AppHost&) -> Result<ordered_json> {
    return fail("Local publication state needs recovery; automatic publishing is paused.");
  };
  EXPECT_EQ(refused("ecosystem_readiness"), "Local publication state needs recovery; automatic publishing is paused.");
}

// detect_cli is not assigned in this test, and the command still succeeds with both members null.
TEST_F(Readiness, WithoutAgentDetectionBothAreNull) {
  const json r = ok("ecosystem_readiness");
  EXPECT_EQ(r["cliPath"], nullptr);
  EXPECT_EQ(r["cliVersion"], nullptr);
}

}  // namespace
}  // namespace qd::ecosystem::testing
