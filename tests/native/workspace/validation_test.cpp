#include "workspace/validation.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/run_allocations.hpp"
#include "core/supervised.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"
#include "workspace/directory_listing.hpp"
#include "harness.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::read_file;
using namespace std::chrono_literals;

const std::string skipped_no_package =
    "Validation skipped: no package.json. Review these files with the agent before applying an automated code plan.";
const std::string skipped_no_script =
    "Validation skipped: define a lint, typecheck, check or build script before automated application.";
const std::string unavailable =
    "Validation unavailable: the isolated npm environment requires package-lock.json. No source changes were "
    "accepted.";
const std::string disk_kill = "Drelvaunt terminated the subprocess to protect local disk capacity: ";
const std::string install_args = "ci --ignore-scripts --no-audit --no-fund";

fs::path fixture_dir() { return test::tests_dir() / "native" / "workspace" / "validation_fixture"; }

std::string real_program(const std::string& name) {
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(path, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return (fs::path(dir) / name).string();
  }
  return name;
}

std::string real_npm() { return real_program("npm"); }

// Every file below a folder with its content, links by their target: what a sandbox run must
// leave as it was.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = read_file(it->path());
    else out[rel] = "folder";
  }
  return out;
}

std::string package(const json& scripts, const json& extra = json::object()) {
  json doc = {{"name", "probe"}, {"version", "1.0.0"}, {"private", true}, {"scripts", scripts}};
  doc.update(extra);
  return doc.dump(2);
}

// Processes whose command line holds `marker` (a zombie's reads empty).
std::vector<pid_t> processes_marked(const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_file(entry.path() / "cmdline");
    if (cmdline.find(marker) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

std::string passwd_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

// A private runtime area and HOME, CI set so npm never looks for its own updates, and an npm on
// PATH that writes down each command line before it runs the real one. Inside the sandbox the
// list is out of reach, so a bubblewrap on PATH writes down the npm command lines it is given
// before it runs the real one.
class Validation : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("CI", "1");
    const fs::path bin = env_.root() / "bin";
    put_file(bin / "npm", "#!/bin/sh\n{ printf '%s\\n' \"$*\" >> '" + calls_file().string() + "'; } 2>/dev/null\nexec '" +
                              real_npm() + "' \"$@\"\n");
    fs::permissions(bin / "npm", fs::perms(0755));
    put_file(bin / "bwrap",
             "#!/bin/sh\nfor a; do\n  if [ \"$after\" = 1 ]; then\n    case \"$a\" in */npm) npm=1 ;; esac\n    after=2\n"
             "  elif [ \"$after\" = 2 ] && [ \"$npm\" = 1 ]; then\n    words=\"${words:+$words }$a\"\n"
             "  elif [ \"$a\" = -- ]; then\n    after=1\n  fi\ndone\n"
             "[ \"$npm\" = 1 ] && printf '%s\\n' \"$words\" >> '" + calls_file().string() + "'\nexec '" + real_program("bwrap") +
                 "' \"$@\"\n");
    fs::permissions(bin / "bwrap", fs::perms(0755));
    const char* path = std::getenv("PATH");
    env_.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  fs::path calls_file() const { return env_.root() / "npm-calls"; }
  std::vector<std::string> npm_calls() const {
    std::vector<std::string> out;
    std::stringstream in(read_file(calls_file()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  fs::path runs() const { return env_.root() / "runtime/runs"; }
  std::vector<std::string> run_folders() const { return fs::exists(runs()) ? test::names_in(runs()) : std::vector<std::string>{}; }
  fs::path project() const { return env_.root() / "project"; }
  fs::path fresh_project() const {
    fs::remove_all(project());
    fs::create_directories(project());
    fs::remove(calls_file());
    return project();
  }
  fs::path fixture_copy(const std::string& name) const {
    const fs::path to = env_.root() / name;
    fs::copy(fixture_dir(), to, fs::copy_options::recursive);
    return to;
  }

  test::TempEnv env_;
};

TEST_F(Validation, FixtureValidatesInTheSandbox) {
  const fs::path p = fixture_copy("fixture");
  const auto before = snapshot(p);
  auto r = run_workspace_stabilize(p.string(), ValidationMode::Sandbox);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success) << r->output;
  const std::string& out = r->output;
  EXPECT_TRUE(out.starts_with("[isolated project] $ npm run lint\n")) << out;
  const auto lint = out.find("lint ran");
  const auto build = out.find("\n\n[isolated project] $ npm run build\n");
  ASSERT_NE(lint, std::string::npos) << out;
  ASSERT_NE(build, std::string::npos) << out;
  EXPECT_LT(lint, build);
  // The build calls the dependency's command through the link the install made.
  EXPECT_NE(out.find("greetings from qd-greet", build), std::string::npos) << out;
  EXPECT_NE(out.find("bin link: true", build), std::string::npos) << out;
  EXPECT_EQ(npm_calls(), (std::vector<std::string>{install_args, "run lint", "run build"}));
  EXPECT_EQ(snapshot(p), before);
  EXPECT_FALSE(fs::exists(p / "node_modules"));
  EXPECT_EQ(run_folders(), std::vector<std::string>{});
}

TEST_F(Validation, Outcomes) {
  struct Case {
    std::string name;
    ValidationMode mode;
    std::function<void(const fs::path&)> setup;
    bool success;
    // The whole output, or (when `starts` is set) its beginning.
    std::string output;
    std::vector<std::string> calls;
    bool starts = false;
    std::vector<std::string> absent = {};
  };
  const auto ok_script = [](const std::string& word) { return "node -e \"console.log('" + word + "')\""; };
  const Case cases[] = {
      {"a failing lint keeps build from running", ValidationMode::Sandbox,
       [&](const fs::path& p) {
         put_file(p / "package.json",
                  package({{"lint", "node -e \"console.log('lint said no'); process.exit(3)\""},
                           {"build", ok_script("build ran")}}));
       },
       false, "[isolated project] $ npm run lint\n", {"run lint"}, true, {"build ran", "npm run build"}},
      {"no package.json", ValidationMode::Sandbox, [](const fs::path& p) { put_file(p / "index.js", "1"); }, false,
       skipped_no_package, {}},
      {"no package.json, direct", ValidationMode::Direct, [](const fs::path&) {}, false, skipped_no_package, {}},
      {"a folder named package.json", ValidationMode::Sandbox,
       [](const fs::path& p) { put_file(p / "package.json/index.js", "1"); }, false, skipped_no_package, {}},
      {"package.json that is not UTF-8", ValidationMode::Direct,
       [](const fs::path& p) { put_file(p / "package.json", "{\"name\": \"\xff\"}"); }, false, skipped_no_package, {}},
      {"only test and start", ValidationMode::Sandbox,
       [&](const fs::path& p) {
         put_file(p / "package.json", package({{"test", ok_script("t")}, {"start", ok_script("s")}}));
       },
       false, skipped_no_script, {}},
      {"a numeric lint and an array build", ValidationMode::Direct,
       [&](const fs::path& p) { put_file(p / "package.json", package({{"lint", 5}, {"build", json::array({"x"})}})); },
       false, skipped_no_script, {}},
      {"scripts that are not an object", ValidationMode::Direct,
       [&](const fs::path& p) { put_file(p / "package.json", package(json::array({"lint"}))); }, false,
       skipped_no_script, {}},
      {"dependencies without a lock", ValidationMode::Sandbox,
       [&](const fs::path& p) {
         put_file(p / "package.json", package({{"lint", ok_script("lint ran")}}, {{"dependencies", {{"left-pad", "1.3.0"}}}}));
       },
       false, unavailable, {}},
      {"dev dependencies after empty dependencies, a lock that is a folder", ValidationMode::Sandbox,
       [&](const fs::path& p) {
         put_file(p / "package.json", package({{"lint", ok_script("lint ran")}},
                                              {{"dependencies", json::object()},
                                               {"devDependencies", {{"left-pad", "1.3.0"}}}}));
         put_file(p / "package-lock.json/x", "");
       },
       false, unavailable, {}},
      {"an empty dependencies object skips the install", ValidationMode::Sandbox,
       [&](const fs::path& p) {
         put_file(p / "package.json", package({{"lint", ok_script("lint ran")}}, {{"dependencies", json::object()}}));
       },
       true, "[isolated project] $ npm run lint\n", {"run lint"}, true},
      {"direct mode installs nothing and adds no prefix", ValidationMode::Direct,
       [&](const fs::path& p) {
         put_file(p / "package.json", package({{"build", ok_script("build ran")}, {"typecheck", ok_script("types ok")},
                                               {"check", ok_script("checked")}},
                                              {{"dependencies", {{"left-pad", "1.3.0"}}}}));
       },
       true, "$ npm run typecheck\n", {"run typecheck", "run check", "run build"}, true, {"[isolated project]"}},
      {"a lock out of step with package.json", ValidationMode::Sandbox,
       [&](const fs::path& p) {
         put_file(p / "package.json", package({{"lint", ok_script("lint ran")}},
                                              {{"dependencies", {{"qd-absent", "file:vendor/absent.tgz"}}}}));
         put_file(p / "package-lock.json",
                  json({{"name", "probe"}, {"version", "1.0.0"}, {"lockfileVersion", 3}, {"requires", true},
                        {"packages", {{"", {{"name", "probe"}, {"version", "1.0.0"}}}}}})
                      .dump());
       },
       false, "Validation dependency preparation failed:\n", {install_args}, true, {"npm run lint"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = fresh_project();
    c.setup(p);
    auto r = run_workspace_stabilize(p.string(), c.mode);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->success, c.success) << r->output;
    if (c.starts) {
      EXPECT_TRUE(r->output.starts_with(c.output)) << r->output;
    } else {
      EXPECT_EQ(r->output, c.output);
    }
    for (const auto& text : c.absent) EXPECT_EQ(r->output.find(text), std::string::npos) << text << "\n" << r->output;
    EXPECT_EQ(npm_calls(), c.calls);
    EXPECT_EQ(run_folders(), std::vector<std::string>{});
  }
}

TEST_F(Validation, BlocksAreJoinedByAnEmptyLine) {
  const fs::path p = fresh_project();
  put_file(p / "package.json", package({{"lint", "printf L"}, {"build", "printf B"}}));
  for (auto mode : {ValidationMode::Direct, ValidationMode::Sandbox}) {
    auto r = run_workspace_stabilize(p.string(), mode);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->success) << r->output;
    const std::string prefix = mode == ValidationMode::Sandbox ? sandbox_block_prefix : "";
    // npm announces each script with two lines and a blank one before the script's own output.
    const std::string announced_lint = "\n> probe@1.0.0 lint\n> printf L\n\nL";
    const std::string announced_build = "\n> probe@1.0.0 build\n> printf B\n\nB";
    EXPECT_EQ(r->output, prefix + "$ npm run lint\n" + announced_lint + "\n\n" + prefix + "$ npm run build\n" + announced_build);
  }
}

TEST_F(Validation, RootAndPackageFailures) {
  const fs::path p = fresh_project();
  put_file(p / "file.txt", "x");
  put_file(p / "broken/package.json", "{\"scripts\": {\"lint\": ");
  fs::create_directories(p / "linked/real");
  put_file(p / "linked/real/src/a.js", "1");
  fs::create_symlink("a.js", p / "linked/real/src/b.js");
  const std::string reader_message = package_start_command((p / "broken").string()).error();
  ASSERT_TRUE(reader_message.starts_with("Invalid package.json: ")) << reader_message;
  struct Case {
    std::string root;
    ValidationMode mode;
    std::string error;
    bool starts = false;
  } cases[] = {
      {" \t\u3000\n", ValidationMode::Sandbox, "Workspace root is empty"},
      {"", ValidationMode::Direct, "Workspace root is empty"},
      {(p / "missing").string(), ValidationMode::Sandbox, "Workspace cannot be resolved: ", true},
      {(p / "file.txt").string(), ValidationMode::Sandbox, "Workspace root must be a real directory"},
      {(p / "broken").string(), ValidationMode::Sandbox, reader_message},
      {"\u3000" + (p / "broken").string() + " \n", ValidationMode::Direct, reader_message},
      {(p / "linked/real").string(), ValidationMode::Sandbox,
       "Workspace sandbox rejects link entry: " + (p / "linked/real/src/b.js").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    auto r = run_workspace_stabilize(c.root, c.mode);
    ASSERT_FALSE(r) << r->output;
    if (c.starts) {
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(run_folders(), std::vector<std::string>{});
  }
  EXPECT_EQ(npm_calls(), std::vector<std::string>{});
}

TEST_F(Validation, ATemporaryFolderThatCannotBeMadeStopsBeforeNpm) {
  const fs::path p = fresh_project();
  put_file(p / "package.json", package({{"lint", "printf fine"}}));
  put_file(p / ".drelvaunt-validation-tmp", "a file where the folder goes");
  auto r = run_workspace_stabilize(p.string(), ValidationMode::Direct);
  ASSERT_FALSE(r) << r->output;
  EXPECT_EQ(r.error(), os_error_text(ENOTDIR));
  EXPECT_EQ(npm_calls(), std::vector<std::string>{});
  // The sandbox copy leaves such a hidden file behind, so the run there is not disturbed by it.
  r = run_workspace_stabilize(p.string(), ValidationMode::Sandbox);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success) << r->output;
}

TEST_F(Validation, NpmSeesOnlyTheAllowedEnvironment) {
  const std::string key = "sk-planted-7f3a9c";
  env_.set("QUELMARIS_BYOK_API_KEY", key);
  env_.set("QD_PLANTED_SECRET", key);
  env_.set("TZ", "QDT-3");
  env_.set("lc_all", "qd-planted-locale");
  env_.set("TMPDIR", (env_.tmp() / "planted").string());
  env_.set("npm_config_cache", (env_.root() / "planted-cache").string());
  const fs::path p = fresh_project();
  put_file(p / "package.json",
           package({{"lint", "node -e \"console.log('ENV=' + JSON.stringify(process.env))\""}}));
  auto r = run_workspace_stabilize(p.string(), ValidationMode::Sandbox);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->success) << r->output;
  // The line the script printed, not npm's echo of the command.
  const auto at = r->output.find("\nENV=");
  ASSERT_NE(at, std::string::npos) << r->output;
  const std::string line = r->output.substr(at + 5, r->output.find('\n', at + 1) - at - 5);
  const json seen = json::parse(line);

  for (const auto& [name, value] : seen.items()) EXPECT_EQ(value.get<std::string>().find(key), std::string::npos) << name;
  EXPECT_FALSE(seen.contains("QUELMARIS_BYOK_API_KEY"));
  EXPECT_FALSE(seen.contains("QD_PLANTED_SECRET"));
  EXPECT_FALSE(seen.contains("QUELMARIS_DRELVAUNT_RUNTIME_ROOT"));
  EXPECT_FALSE(seen.contains("XDG_CONFIG_HOME"));
  // npm puts a HOME of its own from the user database; ours must not get through.
  if (seen.contains("HOME")) {
    EXPECT_NE(seen["HOME"], env_.home().string());
  }
  EXPECT_EQ(seen.value("TZ", ""), "QDT-3");
  EXPECT_EQ(seen.value("lc_all", ""), "qd-planted-locale");
  EXPECT_FALSE(seen.contains("LC_ALL"));
  EXPECT_EQ(seen.value("CI", ""), "1");
  ASSERT_TRUE(seen.contains("PATH"));

  const std::string process_runs = (runs() / "process-").string();
  for (const char* name : {"TMP", "TEMP", "TMPDIR"}) {
    ASSERT_TRUE(seen.contains(name)) << name;
    const std::string v = seen[name];
    EXPECT_TRUE(v.starts_with(process_runs)) << name << "=" << v;
  }
  const fs::path cache = seen.value("npm_config_cache", "");
  EXPECT_EQ(cache.filename(), ".drelvaunt-npm-cache");
  EXPECT_EQ(cache.parent_path().filename(), "work") << cache;
  EXPECT_EQ(cache.parent_path().parent_path().parent_path(), runs());
  EXPECT_TRUE(cache.parent_path().parent_path().filename().string().starts_with("stabilize-")) << cache;
  EXPECT_EQ(run_folders(), std::vector<std::string>{});
}

TEST_F(Validation, TimeLimitKillsTheWholeGroup) {
  // In the sandbox the script's pids are not this process's: the sleeper is found by its unusual
  // duration, watched from here while the run goes on.
  const std::string duration = "30.0" + std::to_string(::getpid());
  for (auto mode : {ValidationMode::Sandbox, ValidationMode::Direct}) {
    SCOPED_TRACE(mode == ValidationMode::Sandbox ? "sandbox" : "direct");
    const fs::path p = fresh_project();
    put_file(p / "package.json", package({{"lint", "sleep " + duration + " & wait"}, {"build", "echo never"}}));
    ValidationLimits limits;
    // Long enough for the script to start its child on a busy machine.
    limits.script_seconds = 4;
    std::atomic<bool> done{false}, seen{false};
    std::thread watcher([&] {
      while (!done && !seen) {
        seen = !processes_marked(duration).empty();
        std::this_thread::sleep_for(20ms);
      }
    });
    const auto started = std::chrono::steady_clock::now();
    auto r = run_workspace_stabilize(p.string(), mode, limits);
    done = true;
    watcher.join();
    ASSERT_FALSE(r) << r->output;
    EXPECT_EQ(r.error(), "Timed out after 4s waiting for the process to finish. It has been terminated.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_TRUE(seen) << "the script's own child never ran";
    std::vector<pid_t> left = processes_marked(duration);
    for (int i = 0; i < 200 && !left.empty(); ++i, std::this_thread::sleep_for(10ms)) left = processes_marked(duration);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    EXPECT_TRUE(left.empty()) << "the script's own child outlived the time limit";
    EXPECT_EQ(npm_calls(), std::vector<std::string>{"run lint"});
    EXPECT_EQ(run_folders(), std::vector<std::string>{});
  }
}

TEST_F(Validation, GrowthLimitStopsAScriptThatFillsTheDisk) {
  const fs::path p = fresh_project();
  put_file(p / "package.json",
           package({{"lint", "node -e \"require('fs').writeFileSync('grown.bin', Buffer.alloc(6 * 1024 * 1024)); "
                             "setTimeout(() => {}, 20000)\""}}));
  ValidationLimits limits;
  limits.growth_bytes = 1024 * 1024;
  limits.script_seconds = 60;
  auto r = run_workspace_stabilize(p.string(), ValidationMode::Sandbox, limits);
  ASSERT_FALSE(r) << r->output;
  EXPECT_EQ(r.error(), disk_kill + "Drelvaunt subprocess storage growth quota is exhausted");
  EXPECT_FALSE(fs::exists(p / "grown.bin"));
  EXPECT_EQ(run_folders(), std::vector<std::string>{});
}

TEST_F(Validation, TwoValidationsSideBySide) {
  const fs::path a = fixture_copy("fixture-a");
  const fs::path b = fixture_copy("fixture-b");
  Result<StabilizeResult> ra = fail("not run"), rb = fail("not run");
  std::thread ta([&] { ra = run_workspace_stabilize(a.string(), ValidationMode::Sandbox); });
  std::thread tb([&] { rb = run_workspace_stabilize(b.string(), ValidationMode::Sandbox); });
  ta.join();
  tb.join();
  for (auto* r : {&ra, &rb}) {
    ASSERT_TRUE(*r) << r->error();
    EXPECT_TRUE((*r)->success) << (*r)->output;
    EXPECT_NE((*r)->output.find("greetings from qd-greet"), std::string::npos) << (*r)->output;
  }
  EXPECT_EQ(run_folders(), std::vector<std::string>{});
}

TEST_F(Validation, CommandsAnswerThroughTheDispatcher) {
  test::Harness h;
  const fs::path p = fresh_project();
  put_file(p / "package.json", package({{"lint", "printf fine"}}));
  auto r = h.call("run_workspace_stabilize_sandbox_cmd", {{"rootPath", p.string()}});
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_TRUE(r.json_text.starts_with("{\"success\":true,\"output\":\"[isolated project] $ npm run lint\\n")) << r.json_text;
  r = h.call("run_workspace_stabilize_cmd", {{"rootPath", (p / "nothing-here").string()}});
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.json_text, "{\"success\":false,\"output\":" + json(skipped_no_package).dump() + "}");
  for (const char* name : {"run_workspace_stabilize_cmd", "run_workspace_stabilize_sandbox_cmd"}) {
    r = h.call(name, {{"rootPath", 7}});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.starts_with(std::string("invalid args `rootPath` for command `") + name + "`")) << r.message;
    r = h.call(name, json::object());
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.starts_with(std::string("invalid args `rootPath` for command `") + name + "`")) << r.message;
  }
}

// A project's scripts can write into their copy and nowhere else: not by absolute path, not by
// climbing out of the copy, not into the home folder npm takes from the user database.
TEST_F(Validation, SandboxedScriptsWriteOnlyIntoTheirCopy) {
  const fs::path p = fresh_project();
  const std::string home = passwd_home();
  ASSERT_FALSE(home.empty());
  const std::string probe_name = "qd-home-probe-" + std::to_string(::getpid());
  const fs::path outside = env_.root() / "outside-target";
  put_file(p / "probe.js",
           "const fs = require('fs'), os = require('os');\n"
           "for (const target of [process.argv[2], '../x1', '../../x1', '../../../x1', '../../../../x1',\n"
           "                      os.homedir() + '/' + process.argv[3], 'inside.txt']) {\n"
           "  try { fs.writeFileSync(target, 'x'); console.log('wrote ' + target); }\n"
           "  catch (e) { console.log('refused ' + target + ' ' + e.code); }\n"
           "}\n");
  put_file(p / "package.json",
           package({{"lint", "node probe.js '" + outside.string() + "' " + probe_name},
                    {"build", "node -e \"console.log(require('fs').existsSync('inside.txt') ? 'copy kept' : 'copy lost')\""}}));
  const auto before = snapshot(p);
  auto r = run_workspace_stabilize(p.string(), ValidationMode::Sandbox);
  const bool wrote_home = fs::exists(fs::path(home) / probe_name);
  fs::remove(fs::path(home) / probe_name);
  EXPECT_FALSE(wrote_home) << "a script wrote into " << home;
  EXPECT_FALSE(fs::exists(outside));
  for (const fs::path& climbed : {env_.root() / "x1", env_.root() / "runtime/x1", runs() / "x1", fs::path("/x1")})
    EXPECT_FALSE(fs::exists(climbed)) << climbed;
  EXPECT_EQ(snapshot(p), before);
  EXPECT_EQ(run_folders(), std::vector<std::string>{});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success) << r->output;
  EXPECT_NE(r->output.find("wrote inside.txt"), std::string::npos) << r->output;
  EXPECT_NE(r->output.find("copy kept"), std::string::npos) << r->output;
}

// A script's detached child, whether it keeps the output pipes or not, ends with the run.
TEST_F(Validation, NoProcessAScriptStartsOutlivesTheRun) {
  struct Case {
    ValidationMode mode;
    const char* stdio;
  } cases[] = {{ValidationMode::Sandbox, "ignore"}, {ValidationMode::Sandbox, "inherit"},
               {ValidationMode::Direct, "ignore"}, {ValidationMode::Direct, "inherit"}};
  for (const auto& c : cases) {
    const std::string marker = std::string("qd-detached-") + (c.mode == ValidationMode::Sandbox ? "sandbox-" : "direct-") +
                               c.stdio + "-" + std::to_string(::getpid());
    SCOPED_TRACE(marker);
    const fs::path p = fresh_project();
    put_file(p / "spawn.js",
             "const { spawn } = require('child_process');\n"
             "spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)', process.argv[2]],\n"
             "      { detached: true, stdio: process.argv[3] }).unref();\n"
             "console.log('spawned');\n");
    put_file(p / "package.json", package({{"lint", "node spawn.js " + marker + " " + c.stdio}}));
    ValidationLimits limits;
    limits.script_seconds = 10;
    auto r = run_workspace_stabilize(p.string(), c.mode, limits);
    std::vector<pid_t> left = processes_marked(marker);
    for (int i = 0; i < 100 && !left.empty(); ++i, std::this_thread::sleep_for(20ms)) left = processes_marked(marker);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) outlived the run";
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->success) << r->output;
    EXPECT_NE(r->output.find("spawned"), std::string::npos) << r->output;
    EXPECT_EQ(run_folders(), std::vector<std::string>{});
  }
}

// A script that deletes every ownership lease it can name neither leaks its runs nor stops the
// next script or any later supervised child.
TEST_F(Validation, AScriptRemovingLeasesLeavesLaterRunsWorking) {
  const std::string lease = run_lease_file_name;
  for (auto mode : {ValidationMode::Sandbox, ValidationMode::Direct}) {
    SCOPED_TRACE(mode == ValidationMode::Sandbox ? "sandbox" : "direct");
    const fs::path p = fresh_project();
    put_file(p / "package.json",
             package({{"lint", "rm -f " + lease + " ../" + lease + " \"$TMPDIR/" + lease + "\" \"$TMPDIR/../" + lease +
                                   "\" && echo removed"},
                      {"build", "echo build ran"}}));
    auto r = run_workspace_stabilize(p.string(), mode);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->success) << r->output;
    EXPECT_NE(r->output.find("build ran"), std::string::npos) << r->output;
    EXPECT_EQ(run_folders(), std::vector<std::string>{});
    EXPECT_EQ(run_checked(ProcessCommand{"sh", {"-c", "echo later"}, std::nullopt, {}}, 10), "later\n");
  }
}

// An ordinary dependency tree has far more than 100,000 entries; what counts is the bytes.
TEST_F(Validation, ManyEmptyFilesAreNoDiskBreach) {
  const fs::path p = fresh_project();
  put_file(p / "many.js",
           "const fs = require('fs');\n"
           "for (let d = 0; d < 101; ++d) {\n"
           "  fs.mkdirSync('many/' + d, { recursive: true });\n"
           "  for (let f = 0; f < 1000; ++f) fs.writeFileSync('many/' + d + '/' + f, '');\n"
           "}\n"
           "console.log('made');\n"
           "setTimeout(() => {}, 4500);\n");
  put_file(p / "package.json", package({{"lint", "node many.js"}}));
  auto r = run_workspace_stabilize(p.string(), ValidationMode::Sandbox);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success) << r->output;
  EXPECT_NE(r->output.find("made"), std::string::npos) << r->output;
  EXPECT_EQ(run_folders(), std::vector<std::string>{});
}

// Without a working bubblewrap the sandboxed validation refuses to run rather than run npm
// unconfined; the direct mode does not need it.
TEST_F(Validation, ASandboxThatCannotStartIsRefused) {
  const fs::path broken = env_.root() / "broken-bin";
  put_file(broken / "bwrap", "#!/bin/sh\necho 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n");
  fs::permissions(broken / "bwrap", fs::perms(0755));
  env_.set("PATH", broken.string() + ":" + std::getenv("PATH"));
  const fs::path p = fresh_project();
  put_file(p / "package.json", package({{"lint", "echo ran > ran.txt"}}));
  auto r = run_workspace_stabilize(p.string(), ValidationMode::Sandbox);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->output,
            "Validation unavailable: the isolated npm environment could not start its sandbox (bwrap: setting up uid "
            "map: Permission denied). No source changes were accepted.");
  EXPECT_EQ(npm_calls(), std::vector<std::string>{});
  EXPECT_EQ(run_folders(), std::vector<std::string>{});

  r = run_workspace_stabilize(p.string(), ValidationMode::Direct);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success) << r->output;
  EXPECT_TRUE(fs::exists(p / "ran.txt"));
}

}  // namespace
}  // namespace qd
