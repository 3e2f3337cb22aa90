#include "core/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <filesystem>
#include <regex>

#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::read_file;

std::vector<std::string> keys_in_file_order(const ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class Diagnostics : public ::testing::Test {
 protected:
  Diagnostics() {
    env.set("PATH", (env.root() / "bin").string());
    fs::create_directories(env.root() / "bin");
  }
  fs::path log_file() const { return env.root() / "runtime/logs/drelvaunt.log"; }
  fs::path data_dir() const { return env.home() / ".local/share/io.quelmaris.drelvaunt"; }
  DiagnosticsInputs inputs() const {
    DiagnosticsInputs in;
    in.settings.v4_python_path = "/usr/bin/python3";
    in.settings.tools_tab = "files";
    in.workspace_count = 3;
    return in;
  }
  std::string diagnostic_log() const {
    return build_diagnostics_report(inputs(), 1, "dv-1-00000000000000000000000000000000")["diagnosticLog"];
  }
  test::TempEnv env;
};

TEST_F(Diagnostics, SupportFileLayoutAndContent) {
  env.set("QUELMARIS_BYOK_API_KEY", "sk-from-environment");
  put_file(env.home() / ".config/quelmaris/config.yaml", "byok:\n  api_key: sk-from-yaml\n");
  put_file(log_file(), "[t] setup() start\n");

  auto path = export_diagnostics(inputs());
  ASSERT_TRUE(path) << path.error();
  const fs::path file(*path);
  EXPECT_EQ(file.parent_path(), data_dir()) << "no download folder is configured";
  const std::string text = read_file(file);

  std::smatch m;
  const std::string name = file.filename().string();
  ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(quelmaris-drelvaunt-support-(\d+)\.json)")));
  const std::string seconds = m[1];

  const ordered_json report = ordered_json::parse(text);
  EXPECT_THAT(keys_in_file_order(report),
              ::testing::ElementsAre("cli", "correlationId", "createdAtUnix", "diagnosticLog", "drelvauntVersion",
                                     "platform", "privacy", "schemaVersion", "settings", "workspaceCount"));
  EXPECT_THAT(keys_in_file_order(report["settings"]),
              ::testing::ElementsAre("comfortPromptEnabled", "defaultShell", "lastWorkspaceId", "orvikAutoRoute",
                                     "quelmarisCliPath", "showReportPanel", "skyrelUrl", "templateUrl", "theme",
                                     "toolsTab", "v4GatewayUrl", "v4PythonPath", "v4RuntimePath"));
  EXPECT_THAT(keys_in_file_order(report["cli"]), ::testing::ElementsAre("detected", "path"));

  const std::string id = report["correlationId"];
  ASSERT_TRUE(std::regex_match(id, m, std::regex(R"(dv-(\d+)-[0-9a-f]{32})")));
  EXPECT_EQ(m[1], seconds);
  EXPECT_EQ(std::to_string(report["createdAtUnix"].get<std::int64_t>()), seconds);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::abs(now - report["createdAtUnix"].get<std::int64_t>()), 5);

  EXPECT_EQ(report["cli"], ordered_json::parse(R"({"detected":false,"path":null})"));
  EXPECT_EQ(report["diagnosticLog"], "[t] setup() start\n");
  EXPECT_EQ(report["drelvauntVersion"], "2.2.2");
  EXPECT_EQ(report["platform"], "linux");
  EXPECT_EQ(report["privacy"], "No Quelmaris auth token, password, or BYOK API key is included.");
  EXPECT_EQ(report["schemaVersion"], 1);
  EXPECT_EQ(report["workspaceCount"], 3);
  EXPECT_EQ(report["settings"]["v4PythonPath"], "/usr/bin/python3");
  EXPECT_TRUE(report["settings"]["lastWorkspaceId"].is_null());
  EXPECT_EQ(report["settings"].size(), 13u);

  // Indented by two blanks per level, ": " between key and value, no line feed at the end.
  EXPECT_EQ(text.substr(0, 16), "{\n  \"cli\": {\n   ");
  EXPECT_NE(text.find("\n  \"schemaVersion\": 1,\n"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find("sk-from-"), std::string::npos);

  // The export adds exactly one entry to the log, and the report does not hold it.
  const std::string log = read_file(log_file());
  EXPECT_EQ(log.rfind("[t] setup() start\n", 0), 0u);
  const std::string added = log.substr(std::string("[t] setup() start\n").size());
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1);
  EXPECT_THAT(added, ::testing::EndsWith("diagnostics exported correlation_id=" +
                                         report["correlationId"].get<std::string>() + " path=" + *path + "\n"));
}

TEST_F(Diagnostics, CliFoundOnPath) {
  const fs::path first = env.root() / "first", second = env.root() / "second";
  put_file(first / "quelmaris", "not executable");
  fs::create_directories(env.root() / "third/quelmaris");  // a folder of that name
  put_file(second / "quelmaris", "#!/bin/sh\n");
  fs::permissions(second / "quelmaris", fs::perms::owner_all);
  env.set("PATH", first.string() + ":" + (env.root() / "third").string() + ":" + second.string());
  auto cli = build_diagnostics_report(inputs(), 1, "id")["cli"];
  EXPECT_EQ(cli["detected"], true);
  EXPECT_EQ(cli["path"], (second / "quelmaris").string());
}

TEST_F(Diagnostics, LogTail) {
  EXPECT_EQ(diagnostic_log(), "No diagnostic log was found.");

  // Exactly the last 1,048,576 bytes of a 3 MiB log.
  std::string big(3 * 1048576, 'a');
  for (std::size_t i = 0; i < big.size(); i += 100) big[i] = '\n';
  big.replace(big.size() - 1048576, 5, "START");
  big.replace(big.size() - 3, 3, "END");
  put_file(log_file(), big);
  std::string tail = diagnostic_log();
  EXPECT_EQ(tail.size(), 1048576u);
  EXPECT_EQ(tail.substr(0, 5), "START");
  EXPECT_EQ(tail.substr(tail.size() - 3), "END");

  // A cut through a character and a stray byte come out as replacement characters: the tail
  // begins with the euro sign's last two bytes.
  const std::string cut = "x\xE2\x82\xAC" + std::string(1048572, 'b') + "\xFF" + "z";
  ASSERT_EQ(cut.size(), 1048576u + 2);
  put_file(log_file(), cut);
  tail = diagnostic_log();
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(tail.substr(0, 7), fffd + fffd + "b");
  EXPECT_EQ(tail.substr(tail.size() - 5), "b" + fffd + "z");
  EXPECT_EQ(tail.size(), 6u + 1048572u + 4u);

  // An unusable runtime area is no failure.
  env.set("QUELMARIS_DRELVAUNT_RUNTIME_ROOT", (env.root() / "not-a-folder").string());
  put_file(env.root() / "not-a-folder", "x");
  EXPECT_EQ(diagnostic_log(), "No diagnostic log was found.");
  EXPECT_TRUE(export_diagnostics(inputs()));
}

TEST_F(Diagnostics, OutputFolder) {
  struct Case {
    std::string line;
    std::optional<fs::path> folder;  // none: the application data folder
  };
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9" "chargements\"", env.home() / "T\xC3\xA9l\xC3\xA9" "chargements"},
      {"XDG_DOWNLOAD_DIR=\"" + (env.root() / "abs dl").string() + "\"", env.root() / "abs dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    put_file(env.home() / ".config/user-dirs.dirs", "# written by xdg-user-dirs-update\n" + c.line + "\n");
    auto path = export_diagnostics(inputs());
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(fs::path(*path).parent_path(), c.folder.value_or(data_dir()));
    EXPECT_TRUE(fs::is_regular_file(*path));
  }
}

// What stands under a name the export reads may be anything: a FIFO would hold the export for
// ever. The desktop's folder list is then no list, and the support file goes to the application
// data folder; the log is then no log.
TEST_F(Diagnostics, AFileThatIsAFifoIsPassedOver) {
  struct Case {
    const char* what;
    fs::path fifo;
  } cases[] = {
      {"folder list", env.home() / ".config/user-dirs.dirs"},
      {"log", log_file()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(c.fifo.parent_path());
    fs::remove(c.fifo);  // the export before logged itself
    ASSERT_EQ(mkfifo(c.fifo.c_str(), 0600), 0);
    auto pending = std::async(std::launch::async, [&] { return export_diagnostics(inputs()); });
    const bool answered = pending.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!answered) {
      // Let a reader that waits on the FIFO go, so that the test ends.
      int fd = open(c.fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
    auto path = pending.get();
    EXPECT_TRUE(answered) << "the export waited on a FIFO";
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(fs::path(*path).parent_path(), data_dir());
    auto report = ordered_json::parse(read_file(*path));
    EXPECT_EQ(report["diagnosticLog"], "No diagnostic log was found.");
    fs::remove(c.fifo);
  }
}

TEST_F(Diagnostics, FailuresWriteNoLogEntry) {
  put_file(env.home() / "blocked", "a file where a folder should be");
  put_file(env.home() / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/blocked/dl\"\n");
  auto r = export_diagnostics(inputs());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not create diagnostics output directory: Not a directory (os error 20)");

  // A folder holds the support file's name for the next few seconds.
  put_file(env.home() / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 0; i < 5; ++i)
    fs::create_directories(env.home() / "dl" / ("quelmaris-drelvaunt-support-" + std::to_string(now + i) + ".json"));
  r = export_diagnostics(inputs());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not write diagnostics: Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(log_file()));
}

}  // namespace
}  // namespace qd
