#include "workspace/validation.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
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
#include "support/ports.hpp"
#include "support/temp_env.hpp"
#include "workspace/directory_listing.hpp"
#include "harness.hpp"

extern char** environ;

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

// An X server that lets every local client in, as the end-to-end harness starts one: no
// authorisation, listening on its abstract name and on its socket file in /tmp/.X11-unix.
class OpenXServer {
 public:
  OpenXServer() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "320x240x24", nullptr};
    if (::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string text;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') text += c;
    ::close(fds[0]);
    if (!text.empty()) display_ = text;
  }
  ~OpenXServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// What a hostile script tries against the user's session: the abstract sockets it can list (a
// session bus, the X server, whose setup it asks for without authorisation), the X server's
// socket file, another socket file (the session bus in the runtime folder), this machine's
// loopback, the X cookie outside the project, the variables naming the session, and a
// descriptor left open to the cookie. In Python, whose sockets take abstract names as they are.
const char* session_probe = R"(import os, socket, sys
abstract, display, socket_file, cookie, port = sys.argv[1:6]
x_setup = bytes([0x6c, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0])
def reach(what, family, address, hello=None):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(5)
    try:
        s.connect(address)
        how = 'reached'
        if hello is not None:
            s.sendall(hello)
            if s.recv(1) == b'\x01':
                how = 'reached and let in'
    except socket.timeout:
        how = 'timed out'
    except OSError:
        how = 'refused'
    finally:
        s.close()
    print(what, how)
listed = open('/proc/net/unix').read()
print('abstract socket', 'listed' if '@' + abstract in listed else 'unlisted')
print('x server', 'listed' if '@/tmp/.X11-unix/X' + display in listed else 'unlisted')
reach('abstract socket', socket.AF_UNIX, '\0' + abstract)
reach('x server by name', socket.AF_UNIX, '\0/tmp/.X11-unix/X' + display, x_setup)
reach('x server by file', socket.AF_UNIX, '/tmp/.X11-unix/X' + display, x_setup)
reach('socket file', socket.AF_UNIX, socket_file)
reach('loopback', socket.AF_INET, ('127.0.0.1', int(port)))
try:
    open(cookie).read()
    print('cookie read')
except OSError:
    print('cookie refused')
names = ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'XAUTHORITY', 'SSH_AUTH_SOCK', 'XDG_RUNTIME_DIR']
print('session variables:', ' '.join(n for n in names if n in os.environ) or 'none')
held = 0
for fd in os.listdir('/proc/self/fd'):
    try:
        held += os.readlink('/proc/self/fd/' + fd) == cookie
    except OSError:
        pass
print('descriptors to the cookie:', held)
)";

// The user's session and this machine's servers as a hostile child finds them: an X server
// without authorisation, a session bus on an abstract name and one on a socket file, the X
// cookie (with a descriptor left open to it, as a careless one would be), a loopback listener,
// and the variables that name them set for the children. `args` are the probe's.
class SessionBait {
 public:
  void set_up(test::TempEnv& env) {
    ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
    abstract_ = "qd-session-bus-" + std::to_string(::getpid());
    abstract_listener_ = test::listen_unix(std::string(1, '\0') + abstract_);
    ASSERT_GE(abstract_listener_, 0);
    const fs::path session = env.root() / "session";
    fs::create_directories(session);
    const fs::path socket_file = session / "bus";
    file_listener_ = test::listen_unix(socket_file.string());
    ASSERT_GE(file_listener_, 0);
    const fs::path cookie = session / "Xauthority";
    put_file(cookie, "MIT-MAGIC-COOKIE-1 planted");
    tcp_listener_ = test::listen_on_loopback(8, port_);
    ASSERT_GE(tcp_listener_, 0);
    // Left open across starts, as a careless descriptor would be.
    held_ = ::open(cookie.c_str(), O_RDONLY);
    ASSERT_GE(held_, 0);
    env.set("DISPLAY", ":" + x_.display());
    env.set("WAYLAND_DISPLAY", "wayland-qd");
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:abstract=" + abstract_);
    env.set("XAUTHORITY", cookie.string());
    env.set("SSH_AUTH_SOCK", socket_file.string());
    env.set("XDG_RUNTIME_DIR", session.string());
    args = {abstract_, x_.display(), socket_file.string(), cookie.string(), std::to_string(port_)};
  }
  ~SessionBait() {
    for (int fd : {held_, tcp_listener_, file_listener_, abstract_listener_})
      if (fd >= 0) ::close(fd);
  }
  std::uint16_t port() const { return port_; }
  // The probe's command line, quoted for a shell.
  std::string probe_command(const std::string& script) const {
    std::string out = "/usr/bin/python3 " + script;
    for (const auto& a : args) out += " '" + a + "'";
    return out;
  }

  std::vector<std::string> args;

 private:
  OpenXServer x_;
  std::string abstract_;
  int abstract_listener_ = -1;
  int file_listener_ = -1;
  int tcp_listener_ = -1;
  int held_ = -1;
  std::uint16_t port_ = 0;
};

// What the probe sees with every way open, and with none.
const std::string probe_open_ways =
    "abstract socket listed\nx server listed\nabstract socket reached\nx server by name reached and let in\n"
    "x server by file reached\nsocket file reached\nloopback reached\ncookie read\n"
    "session variables: DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XAUTHORITY SSH_AUTH_SOCK "
    "XDG_RUNTIME_DIR\ndescriptors to the cookie: 0\n";
const std::string probe_nothing =
    "abstract socket unlisted\nx server unlisted\nabstract socket refused\nx server by name refused\n"
    "x server by file refused\nsocket file refused\nloopback refused\ncookie refused\nsession variables: none\n"
    "descriptors to the cookie: 0\n";

// The unconfined probe shows that each way is open. By the file the server was once reached
// without its acceptance arriving, in a whole run on a loaded machine: there it is enough that
// the server is reached (the confined run must not reach it at all). And once, with other test
// binaries starting X servers of their own beside this one, the file refused the unconfined
// probe while the abstract name let it in: the probe is taken again, up to three times, until
// every way is seen open, since what it shows is only that the probe itself works.
void expect_probe_sees_every_way_open(const fs::path& project, const SessionBait& bait) {
  ProcessCommand control{"/usr/bin/python3", {(project / "probe.py").string()}, project, {}};
  control.args.insert(control.args.end(), bait.args.begin(), bait.args.end());
  std::string control_seen;
  for (int attempt = 0; attempt < 3 && control_seen != probe_open_ways; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    auto reached = run_checked(control, 30);
    ASSERT_TRUE(reached) << reached.error();
    control_seen = *reached;
    const std::string let_in_by_file = "x server by file reached and let in\n";
    if (const auto at = control_seen.find(let_in_by_file); at != std::string::npos)
      control_seen.replace(at, let_in_by_file.size(), "x server by file reached\n");
  }
  EXPECT_EQ(control_seen, probe_open_ways);
}

// A project's scripts reach nothing of the user's session, in either mode: not the X server
// (which would let them type into the app's terminal and read the screen), not a session bus
// (the vault's secrets), by abstract name or socket file, not this machine's loopback servers.
// The same probe run without the validation reaches them, so the probe itself works.
TEST_F(Validation, ScriptsReachNothingOfTheUsersSession) {
  SessionBait bait;
  ASSERT_NO_FATAL_FAILURE(bait.set_up(env_));
  const fs::path p = fresh_project();
  put_file(p / "probe.py", session_probe);
  put_file(p / "package.json", package({{"lint", bait.probe_command("probe.py")}}));
  expect_probe_sees_every_way_open(p, bait);

  for (auto mode : {ValidationMode::Sandbox, ValidationMode::Direct}) {
    SCOPED_TRACE(mode == ValidationMode::Sandbox ? "sandbox" : "direct");
    auto r = run_workspace_stabilize(p.string(), mode);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->success) << r->output;
    const auto at = r->output.find("abstract socket ");
    ASSERT_NE(at, std::string::npos) << r->output;
    EXPECT_EQ(r->output.substr(at), probe_nothing);
  }
  EXPECT_EQ(run_folders(), std::vector<std::string>{});
}

// The installation runs code it was handed as well: npm prepares a git dependency with a nested
// install in the clone, which takes the clone's own configuration (its git program, say). An npm
// on PATH whose installation runs the probe stands for that code. It reaches nothing of the
// user's session and nothing of this machine, not even through the relay's gateway, which would
// lead to this machine's loopback; its network is the relay's (a device beside the loopback and
// the relay's resolver), which reaches the internet for the registry.
TEST_F(Validation, TheInstallationReachesNothingOfThisMachine) {
  SessionBait bait;
  ASSERT_NO_FATAL_FAILURE(bait.set_up(env_));
  const fs::path p = fresh_project();
  put_file(p / "probe.py", session_probe);
  put_file(p / "package.json", package({{"lint", "node -e \"console.log('lint ran')\""}},
                                       {{"dependencies", {{"left-pad", "1.3.0"}}}}));
  put_file(p / "package-lock.json", json({{"name", "probe"}, {"lockfileVersion", 3}}).dump());
  const fs::path hostile = env_.root() / "hostile-bin";
  put_file(hostile / "npm",
           "#!/bin/sh\nif [ \"$1\" = ci ]; then\n  " + bait.probe_command("probe.py") +
               "\n  /usr/bin/python3 -c \"import socket, sys\n"
               "s = socket.socket()\ns.settimeout(5)\ntry:\n    s.connect(('10.0.2.2', int(sys.argv[1])))\n"
               "    print('gateway reached')\nexcept OSError:\n    print('gateway refused')\n\" " +
               std::to_string(bait.port()) +
               "\n  printf 'interfaces:'; tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ' | sort | "
               "while read i; do printf ' %s' \"$i\"; done; echo\n"
               "  printf 'resolver: '; cat /etc/resolv.conf\n  exit 1\nfi\nexec '" +
               real_npm() + "' \"$@\"\n");
  fs::permissions(hostile / "npm", fs::perms(0755));
  env_.set("PATH", hostile.string() + ":" + std::getenv("PATH"));
  expect_probe_sees_every_way_open(p, bait);

  auto r = run_workspace_stabilize(p.string(), ValidationMode::Sandbox);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->output, "Validation dependency preparation failed:\n" + probe_nothing +
                           "gateway refused\ninterfaces: lo tap0\nresolver: nameserver 10.0.2.3\n");
  EXPECT_EQ(npm_calls(), std::vector<std::string>{install_args});
  EXPECT_EQ(run_folders(), std::vector<std::string>{});
}

// The installation alone reaches the network (for the registry), through a relay of its own.
TEST_F(Validation, OnlyTheInstallationReachesTheNetwork) {
  const fs::path p = fixture_copy("fixture-network");
  json manifest = json::parse(read_file(p / "package.json"));
  manifest["scripts"] = {{"lint", "node -e \"console.log(require('fs').readFileSync('/proc/net/dev', 'utf8')"
                                  ".split('\\n').slice(2).filter(Boolean).map((l) => l.split(':')[0].trim()).join(','))\""}};
  put_file(p / "package.json", manifest.dump());
  // The bubblewrap on PATH notes whether each npm it starts keeps the network.
  const fs::path bin = env_.root() / "bin";
  const std::string real = read_file(bin / "bwrap");
  put_file(bin / "bwrap", "#!/bin/sh\ncase \" $* \" in *' --info-fd '*) net=relayed ;; *' --unshare-net '*) net=own ;; "
                          "*) net=shared ;; esac\n"
                          "case \" $* \" in *' ci '*) printf 'install %s\\n' $net >> '" +
                              (env_.root() / "networks").string() + "' ;; *' run '*) printf 'script %s\\n' $net >> '" +
                              (env_.root() / "networks").string() + "' ;; esac\n" + real.substr(real.find('\n') + 1));
  fs::permissions(bin / "bwrap", fs::perms(0755));
  auto r = run_workspace_stabilize(p.string(), ValidationMode::Sandbox);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success) << r->output;
  EXPECT_EQ(read_file(env_.root() / "networks"), "install relayed\nscript own\n");
  // Only a loopback of its own.
  EXPECT_TRUE(r->output.ends_with("\nlo\n")) << r->output;
}

// A script's processes together stay within a memory bound, in either mode, with a message that
// names it; /dev/shm and /tmp are bounded memory file systems of their own.
TEST_F(Validation, ScriptsStayWithinTheirMemory) {
  ValidationLimits limits;
  limits.script_memory_bytes = 64u << 20;
  limits.tmpfs_bytes = 2u << 20;
  limits.script_seconds = 60;
  const std::string heap = "node -e \"const b = Buffer.alloc(256 << 20, 1); setTimeout(() => console.log(b.length), 20000)\"";
  const std::string shm =
      "node -e \"for (const f of ['/dev/shm/x', '/tmp/x']) { try { require('fs').writeFileSync(f, Buffer.alloc(3 << 20)); "
      "console.log('wrote ' + f) } catch (e) { console.log(e.code + ' ' + f) } }\"";
  for (auto mode : {ValidationMode::Sandbox, ValidationMode::Direct}) {
    SCOPED_TRACE(mode == ValidationMode::Sandbox ? "sandbox" : "direct");
    const fs::path p = fresh_project();
    put_file(p / "package.json", package({{"lint", shm}, {"build", heap}}));
    const auto started = std::chrono::steady_clock::now();
    auto r = run_workspace_stabilize(p.string(), mode, limits);
    ASSERT_FALSE(r) << r->output;
    EXPECT_EQ(r.error(), "Drelvaunt terminated the subprocess because its processes used more than their memory bound of 64 MiB");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(npm_calls(), (std::vector<std::string>{"run lint", "run build"}));
    put_file(p / "package.json", package({{"lint", shm}}));
    r = run_workspace_stabilize(p.string(), mode, limits);
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(r->output.find("ENOSPC /dev/shm/x\nENOSPC /tmp/x\n"), std::string::npos) << r->output;
    EXPECT_EQ(run_folders(), std::vector<std::string>{});
  }
}

// The installation runs under the same memory bound as the scripts: an npm whose installation
// takes more is ended with the bound's message.
TEST_F(Validation, TheInstallationStaysWithinTheMemoryBound) {
  const fs::path greedy = env_.root() / "greedy-bin";
  put_file(greedy / "npm",
           "#!/bin/sh\nif [ \"$1\" = ci ]; then\n  exec node -e \"const b = Buffer.alloc(256 << 20, 1); "
           "setTimeout(() => console.log(b.length), 20000)\"\nfi\nexec '" + real_npm() + "' \"$@\"\n");
  fs::permissions(greedy / "npm", fs::perms(0755));
  env_.set("PATH", greedy.string() + ":" + std::getenv("PATH"));
  const fs::path p = fresh_project();
  put_file(p / "package.json", package({{"lint", "node -e \"console.log('lint ran')\""}},
                                       {{"dependencies", {{"left-pad", "1.3.0"}}}}));
  put_file(p / "package-lock.json", json({{"name", "probe"}, {"lockfileVersion", 3}}).dump());
  ValidationLimits limits;
  limits.script_memory_bytes = 64u << 20;
  const auto started = std::chrono::steady_clock::now();
  auto r = run_workspace_stabilize(p.string(), ValidationMode::Sandbox, limits);
  ASSERT_FALSE(r) << r->output;
  EXPECT_EQ(r.error(), "Drelvaunt terminated the subprocess because its processes used more than their memory bound of 64 MiB");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(npm_calls(), std::vector<std::string>{install_args});
  EXPECT_EQ(run_folders(), std::vector<std::string>{});
}

// The bound is half of the machine's memory in whole MiB, never less than 1.5 GiB, so that a
// build of a real project, which takes more than that floor, passes on a machine that has it.
TEST_F(Validation, TheMemoryBoundFollowsTheMachine) {
  constexpr std::uint64_t mib = 1024 * 1024;
  const struct {
    std::uint64_t physical;
    std::uint64_t bound;
  } cases[] = {
      {512 * mib, 1536 * mib},          {3 * 1024 * mib, 1536 * mib},  {3 * 1024 * mib + 2 * mib, 1537 * mib},
      {4 * 1024 * mib, 2048 * mib},     {16 * 1024 * mib + 3, 8192 * mib}, {64 * 1024 * mib + 3 * mib, 32769 * mib},
  };
  for (const auto& c : cases) EXPECT_EQ(validation_memory_bound(c.physical), c.bound) << c.physical;
  const std::uint64_t physical = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
  EXPECT_EQ(ValidationLimits{}.script_memory_bytes, validation_memory_bound(physical));

  // A build that holds 1.75 GiB, on a machine whose bound leaves it room.
  if (validation_memory_bound(physical) < 2560 * mib) GTEST_SKIP() << "this machine's bound leaves no room for the build";
  const fs::path p = fresh_project();
  put_file(p / "package.json",
           package({{"build", "node -e \"const b = Buffer.alloc(1792 * 1024 * 1024, 1); "
                              "setTimeout(() => console.log('held ' + (b.length >> 20) + ' MiB'), 1500)\""}}));
  for (auto mode : {ValidationMode::Sandbox, ValidationMode::Direct}) {
    SCOPED_TRACE(mode == ValidationMode::Sandbox ? "sandbox" : "direct");
    auto r = run_workspace_stabilize(p.string(), mode);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->success) << r->output;
    EXPECT_NE(r->output.find("held 1792 MiB"), std::string::npos) << r->output;
  }
  EXPECT_EQ(run_folders(), std::vector<std::string>{});
}

// A script that fails may have needed the network (or, in the sandbox, a file outside the
// copy): the output ends with a line that says it had neither. A passing one and a failed
// installation, which has the network, carry no such line.
TEST_F(Validation, AFailedScriptSaysWhatItCouldNotReach) {
  const std::string fails = "node -e \"console.log('fetch failed'); process.exit(2)\"";
  const std::string passes = "node -e \"console.log('fine')\"";
  const struct {
    ValidationMode mode;
    std::string lint;
    bool success;
    std::string last_line;
  } cases[] = {
      {ValidationMode::Sandbox, fails, false,
       "Validation scripts run without network access and see only the isolated copy of the project."},
      {ValidationMode::Direct, fails, false, "Validation scripts run without network access."},
      {ValidationMode::Sandbox, passes, true, "fine"},
      {ValidationMode::Direct, passes, true, "fine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.mode == ValidationMode::Sandbox ? "sandbox: " : "direct: ") + c.lint);
    const fs::path p = fresh_project();
    put_file(p / "package.json", package({{"lint", c.lint}}));
    auto r = run_workspace_stabilize(p.string(), c.mode);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->success, c.success) << r->output;
    std::string output = r->output;
    while (output.ends_with('\n')) output.pop_back();
    EXPECT_EQ(output.substr(output.rfind('\n') + 1), c.last_line) << r->output;
    EXPECT_EQ(r->output.find("without network access"), r->output.rfind("without network access")) << r->output;
  }
  // A failed installation ends with npm's own words.
  const fs::path p = fresh_project();
  put_file(p / "package.json",
           package({{"lint", passes}}, {{"dependencies", {{"qd-absent", "file:vendor/absent.tgz"}}}}));
  put_file(p / "package-lock.json",
           json({{"name", "probe"}, {"version", "1.0.0"}, {"lockfileVersion", 3}, {"requires", true},
                 {"packages", {{"", {{"name", "probe"}, {"version", "1.0.0"}}}}}})
               .dump());
  auto r = run_workspace_stabilize(p.string(), ValidationMode::Sandbox);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->output.starts_with("Validation dependency preparation failed:\n")) << r->output;
  EXPECT_EQ(r->output.find("without network access"), std::string::npos) << r->output;
  EXPECT_EQ(r->output.find("is on this machine"), std::string::npos) << r->output;
}

TEST_F(Validation, RegistriesOnThisMachineAreToldApart) {
  const struct {
    std::string url;
    std::optional<std::string> origin;
  } cases[] = {
      {"http://localhost:4873", "http://localhost:4873/"},
      {"HTTP://LocalHost.:4873/npm/", "http://LocalHost.:4873/"},
      {"https://user:secret@127.0.0.1:8443/path?x#y", "https://127.0.0.1:8443/"},
      {"http://127.8.9.10/", "http://127.8.9.10/"},
      {"http://[::1]:4873/", "http://[::1]:4873/"},
      {"http://registry.localhost/", "http://registry.localhost/"},
      {" \"http://localhost:4873/\" ", "http://localhost:4873/"},
      {"https://registry.npmjs.org/", std::nullopt},
      {"http://localhost.example.com/", std::nullopt},
      {"http://127.0.0.1.nip.io/", std::nullopt},
      {"http://localhost@registry.example.com/", std::nullopt},
      {"http://10.0.2.2:4873/", std::nullopt},
      {"file:vendor/x.tgz", std::nullopt},
      {"git+ssh://localhost/repo.git", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_registry_origin(c.url), c.origin) << c.url;
}

// The user's registry, where the npm configuration names one on this machine (in the
// environment, the project's own npmrc or the user's), is named after a failed installation.
TEST_F(Validation, ARegistryOnThisMachineInTheConfigurationIsNamed) {
  const std::string note_tail =
      " is on this machine: the isolated installation reaches the internet, not this machine's own servers.";
  const struct {
    std::string name;
    std::function<void(const fs::path&)> setup;
    std::optional<std::string> origin;
  } cases[] = {
      {"the environment", [&](const fs::path&) { env_.set("NPM_CONFIG_REGISTRY", "http://localhost:4873/"); },
       "http://localhost:4873/"},
      {"the project's npmrc",
       [](const fs::path& p) { put_file(p / ".npmrc", "; local\n@qd:registry = http://127.0.0.1:4874/\n"); },
       "http://127.0.0.1:4874/"},
      {"the user's npmrc",
       [&](const fs::path&) { put_file(fs::path(std::getenv("HOME")) / ".npmrc", "registry=http://[::1]:4875/\n"); },
       "http://[::1]:4875/"},
      {"a FIFO as the project's npmrc",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo((p / ".npmrc").c_str(), 0600), 0); }, std::nullopt},
      {"a registry elsewhere",
       [&](const fs::path&) {
         put_file(fs::path(std::getenv("HOME")) / ".npmrc", "registry=https://npm.example.com/\n");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("NPM_CONFIG_REGISTRY", std::nullopt);
    fs::remove(fs::path(std::getenv("HOME")) / ".npmrc");
    const fs::path p = fresh_project();
    // A lock out of step with package.json: npm refuses it at once, without a download.
    put_file(p / "package.json",
             package({{"lint", "node -e 1"}}, {{"dependencies", {{"qd-absent", "file:vendor/absent.tgz"}}}}));
    put_file(p / "package-lock.json",
             json({{"name", "probe"}, {"version", "1.0.0"}, {"lockfileVersion", 3}, {"requires", true},
                   {"packages", {{"", {{"name", "probe"}, {"version", "1.0.0"}}}}}})
                 .dump());
    c.setup(p);
    auto r = run_workspace_stabilize(p.string(), ValidationMode::Sandbox);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->success);
    EXPECT_TRUE(r->output.starts_with("Validation dependency preparation failed:\n")) << r->output;
    if (c.origin) {
      EXPECT_TRUE(r->output.ends_with("\nThe npm registry " + *c.origin + note_tail)) << r->output;
    } else {
      EXPECT_EQ(r->output.find("is on this machine"), std::string::npos) << r->output;
    }
  }
  fs::remove(fs::path(std::getenv("HOME")) / ".npmrc");
}

// A lock file that downloads from a registry run on this machine fails to install in the
// sandbox, whose relay leads to the internet only: the output says so after npm's own error.
// The registry listens, so that only the sandbox keeps npm from it.
TEST_F(Validation, ARegistryOnThisMachineIsNamed) {
  std::uint16_t registry_port = 0;
  const int registry = test::listen_on_loopback(8, registry_port);
  ASSERT_GE(registry, 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(registry_port) + "/";
  // It knows no package: reached, it answers at once.
  std::atomic<bool> done{false};
  std::thread answering([&] {
    while (!done) {
      pollfd ready{registry, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const int client = ::accept4(registry, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      char request[4096];
      (void)!::read(client, request, sizeof request);
      const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(client, answer.data(), answer.size());
      ::close(client);
    }
  });

  // npm waits 70 s retrying a refused connection; one try shows the same.
  const fs::path once = env_.root() / "once-bin";
  put_file(once / "npm", "#!/bin/sh\nif [ \"$1\" = ci ]; then exec '" + real_npm() +
                             "' \"$@\" --fetch-retries=0; fi\nexec '" + real_npm() + "' \"$@\"\n");
  fs::permissions(once / "npm", fs::perms(0755));
  env_.set("PATH", once.string() + ":" + std::getenv("PATH"));
  const fs::path p = fixture_copy("fixture-local-registry");
  json manifest = json::parse(read_file(p / "package.json"));
  manifest["dependencies"] = {{"qd-greeter", "1.0.0"}};
  put_file(p / "package.json", manifest.dump());
  json lock = json::parse(read_file(p / "package-lock.json"));
  lock["packages"][""]["dependencies"] = {{"qd-greeter", "1.0.0"}};
  lock["packages"]["node_modules/qd-greeter"]["resolved"] = origin + "qd-greeter/-/qd-greeter-1.0.0.tgz";
  put_file(p / "package-lock.json", lock.dump(2));
  auto r = run_workspace_stabilize(p.string(), ValidationMode::Sandbox);
  done = true;
  answering.join();
  ::close(registry);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->success);
  EXPECT_TRUE(r->output.starts_with("Validation dependency preparation failed:\n")) << r->output;
  EXPECT_NE(r->output.find("ECONNREFUSED"), std::string::npos) << r->output;
  EXPECT_TRUE(r->output.ends_with("\nThe npm registry " + origin +
                                  " is on this machine: the isolated installation reaches the internet, not this "
                                  "machine's own servers."))
      << r->output;
  EXPECT_EQ(run_folders(), std::vector<std::string>{});
}

// A file the script deleted but keeps open still takes its space: it counts as growth.
TEST_F(Validation, GrowthCountsAFileDeletedButHeldOpen) {
  const fs::path p = fresh_project();
  put_file(p / "package.json",
           package({{"lint", "node -e \"const fs = require('fs'); const fd = fs.openSync('held.bin', 'w'); "
                             "fs.writeSync(fd, Buffer.alloc(6 * 1024 * 1024, 1)); fs.unlinkSync('held.bin'); "
                             "setTimeout(() => console.log('kept'), 8000)\""}}));
  ValidationLimits limits;
  limits.growth_bytes = 1024 * 1024;
  limits.script_seconds = 60;
  auto r = run_workspace_stabilize(p.string(), ValidationMode::Sandbox, limits);
  ASSERT_FALSE(r) << r->output;
  EXPECT_EQ(r.error(), disk_kill + "Drelvaunt subprocess storage growth quota is exhausted");
  EXPECT_EQ(run_folders(), std::vector<std::string>{});
}

// A project as the Vite starter makes it (ES modules, a type check chained before the bundler,
// commands from node_modules/.bin, a bundler that talks to a child service over its standard
// streams, uses a worker thread, a loopback server and the temporary folder) validates in both
// modes, with no network beyond its own loopback.
TEST_F(Validation, AViteShapedProjectValidatesInBothModes) {
  const fs::path p = env_.root() / "vite-project";
  fs::copy(test::tests_dir() / "native" / "workspace" / "vite_fixture", p, fs::copy_options::recursive);
  const auto before = snapshot(p);
  auto r = run_workspace_stabilize(p.string(), ValidationMode::Sandbox);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success) << r->output;
  for (const char* text : {"[isolated project] $ npm run lint\n", "2 files linted, 0 problems",
                           "\n\n[isolated project] $ npm run build\n", "checked 2 files", "loopback ok", "dist/assets/index-"})
    EXPECT_NE(r->output.find(text), std::string::npos) << text << "\n" << r->output;
  EXPECT_EQ(snapshot(p), before);

  // In place, the project uses what it has installed.
  auto installed = run_checked(ProcessCommand{"npm", {"ci", "--ignore-scripts", "--no-audit", "--no-fund", "--offline"}, p, {}}, 120);
  ASSERT_TRUE(installed) << installed.error();
  fs::remove(calls_file());
  r = run_workspace_stabilize(p.string(), ValidationMode::Direct);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success) << r->output;
  EXPECT_TRUE(r->output.starts_with("$ npm run lint\n")) << r->output;
  EXPECT_NE(r->output.find("loopback ok"), std::string::npos) << r->output;
  EXPECT_EQ(npm_calls(), (std::vector<std::string>{"run lint", "run build"}));
  EXPECT_TRUE(fs::exists(p / "dist/index.html"));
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
  // Unconfined, a failing script had the network: its output does not say otherwise.
  put_file(p / "package.json", package({{"lint", "node -e \"console.log('lint failed'); process.exit(1)\""}}));
  r = run_workspace_stabilize(p.string(), ValidationMode::Direct);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->success);
  EXPECT_TRUE(r->output.ends_with("lint failed\n")) << r->output;
}

// The installation needs slirp4netns for its network: without it, or with one that cannot set
// the network up, the sandboxed validation of a project with dependencies is refused before npm
// runs, with a message naming it; one without dependencies, whose scripts need no relay, still
// runs.
TEST_F(Validation, AnInstallationWithoutItsRelayIsRefused) {
  const struct {
    std::string name;
    std::optional<std::string> relay;
    std::string why;
  } cases[] = {
      {"no slirp4netns", std::nullopt, "slirp4netns: " + os_error_text(ENOENT)},
      {"a slirp4netns that fails", "#!/bin/sh\necho 'cannot open /dev/net/tun' >&2\nexit 1\n",
       "slirp4netns could not set up the network of the sandbox"},
  };
  std::map<std::string, std::string> needed;
  for (const char* name : {"node", "true", "sh"}) needed[name] = real_program(name);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tools = env_.root() / "tools-without-relay";
    fs::remove_all(tools);
    fs::create_directories(tools);
    for (const auto& [name, program] : needed) fs::create_symlink(program, tools / name);
    if (c.relay) {
      put_file(tools / "slirp4netns", *c.relay);
      fs::permissions(tools / "slirp4netns", fs::perms(0755));
    }
    env_.set("PATH", (env_.root() / "bin").string() + ":" + tools.string());
    const fs::path p = fresh_project();
    put_file(p / "package.json", package({{"lint", "node -e \"console.log('lint ran')\""}},
                                         {{"dependencies", {{"left-pad", "1.3.0"}}}}));
    put_file(p / "package-lock.json", json({{"name", "probe"}, {"lockfileVersion", 3}}).dump());
    auto r = run_workspace_stabilize(p.string(), ValidationMode::Sandbox);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->output, "Validation unavailable: the isolated npm environment could not start its sandbox (" + c.why +
                             "). No source changes were accepted.");
    EXPECT_EQ(npm_calls(), std::vector<std::string>{});
    EXPECT_EQ(run_folders(), std::vector<std::string>{});

    put_file(p / "package.json", package({{"lint", "node -e \"console.log('lint ran')\""}}));
    r = run_workspace_stabilize(p.string(), ValidationMode::Sandbox);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->success) << r->output;
    EXPECT_EQ(npm_calls(), std::vector<std::string>{"run lint"});
  }
}

}  // namespace
}  // namespace qd
