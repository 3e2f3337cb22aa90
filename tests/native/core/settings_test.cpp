/*
 * Exercises how the settings record is loaded, saved and recovered on a real file system, then
 * drives the same code through the command dispatcher. The tests work on a slot holding the record
 * in memory: a load fills it from settings.json or the kept-aside copy, and a save puts the new
 * record in the slot, writes a temporary file named after the process id, and replaces the old
 * file. Checks compare both the slot and the exact bytes and names left in the folder, so a change
 * to key order, file names or error wording shows up here. Where a test must prove that values
 * came from disk, it loads them into a second, fresh slot.
 */
#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/app_state.hpp"
#include "core/core_commands.hpp"
#include "core/dispatcher.hpp"
#include "core/unique_fd.hpp"
#include "support/files.hpp"
#include "support/planted_files.hpp"
#include "support/temp_env.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::read_file;

// Paths are derived from the home folder of `env`. GoogleTest builds a new fixture for every test,
// so no settings file carries over from one test to the next.
class Settings : public ::testing::Test {
 protected:
  fs::path dir() const { return env.home() / ".local/share/io.quelmaris.drelvaunt"; }
  fs::path file() const { return dir() / "settings.json"; }
  fs::path previous() const { return dir() / "settings.json.previous"; }

  // Leaves `text` on disk as settings.json and returns what a brand-new slot holds after loading
  // it. The slot is dropped on return, so a test that wants to save afterwards has to load into a
  // slot of its own, while the file stays for further checks.
  AppSettings load_from(std::string_view text) {
    put_file(file(), text);
    SettingsSlot slot;
    load_settings(slot);
    return settings_get(slot);
  }

  test::TempEnv env;
};

// Differs from the defaults in several fields and covers the awkward values: empty strings, which
// must stay distinct from unset ones, a false where the default is true, and a non-ASCII letter.
// Fields not set here keep their defaults. It must stay in step with `sample_file`.
AppSettings sample() {
  AppSettings s;
  s.theme = "quelmaris-light";
  s.v4_runtime_path = "";
  s.v4_python_path = "/usr/bin/python3";
  s.show_report_panel = false;
  s.last_workspace_id = "0b7e6f1c-2a55-4f43-9a9e-3c1d2b4a5e6f";
  s.skyrel_url = "";
  s.orvik_auto_route = false;
  s.tools_tab = "Répertoire";
  return s;
}

// The exact bytes a save of `sample()` must produce: keys in this order, two-space indentation, no
// newline at the end, null for an unset path but "" for an empty one, and the accented letter as
// plain UTF-8 instead of an escape.
constexpr std::string_view sample_file =
    "{\n"
    "  \"theme\": \"quelmaris-light\",\n"
    "  \"v4RuntimePath\": \"\",\n"
    "  \"v4GatewayUrl\": null,\n"
    "  \"v4PythonPath\": \"/usr/bin/python3\",\n"
    "  \"defaultShell\": null,\n"
    "  \"quelmarisCliPath\": null,\n"
    "  \"showReportPanel\": false,\n"
    "  \"lastWorkspaceId\": \"0b7e6f1c-2a55-4f43-9a9e-3c1d2b4a5e6f\",\n"
    "  \"skyrelUrl\": \"\",\n"
    "  \"templateUrl\": \"https://tarsk.quelmaris.example/api/template-service\",\n"
    "  \"comfortPromptEnabled\": true,\n"
    "  \"orvikAutoRoute\": false,\n"
    "  \"toolsTab\": \"Répertoire\"\n"
    "}";

TEST_F(Settings, SaveWritesTheGoldenFileAndLoadsItBack) {
  SettingsSlot slot;
  ASSERT_FALSE(fs::exists(dir()));
  auto saved = apply_settings(slot, sample());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, sample());
  EXPECT_EQ(read_file(file()), sample_file);
  EXPECT_FALSE(fs::exists(previous())) << "a first save sets nothing aside";
  EXPECT_FALSE(fs::exists(dir() / (".settings." + std::to_string(::getpid()) + ".tmp")));

  // A second slot, because the first already holds the record in memory and would pass even if the
  // file were unreadable.
  SettingsSlot fresh;
  load_settings(fresh);
  EXPECT_EQ(settings_get(fresh), sample());
}

TEST_F(Settings, DefaultsWithoutAFileAndNoFileCreated) {
  SettingsSlot slot;
  load_settings(slot);
  const AppSettings d = settings_get(slot);
  EXPECT_EQ(d, default_settings());
  EXPECT_EQ(d.theme, "quelmaris-dark");
  EXPECT_EQ(d.tools_tab, "report");
  EXPECT_EQ(d.skyrel_url, default_skyrel_url);
  EXPECT_EQ(d.template_url, default_template_url);
  EXPECT_TRUE(d.show_report_panel && d.comfort_prompt_enabled && d.orvik_auto_route);
  // Compares the dumped text instead of single values, which also pins the key order and shows
  // that unset fields are sent as null and not left out.
  EXPECT_EQ(settings_to_json(d).dump(),
            R"({"theme":"quelmaris-dark","v4RuntimePath":null,"v4GatewayUrl":null,"v4PythonPath":null,)"
            R"("defaultShell":null,"quelmarisCliPath":null,"showReportPanel":true,"lastWorkspaceId":null,)"
            R"("skyrelUrl":"https://skyrel.quelmaris.example",)"
            R"("templateUrl":"https://tarsk.quelmaris.example/api/template-service",)"
            R"("comfortPromptEnabled":true,"orvikAutoRoute":true,"toolsTab":"report"})");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Settings, FilesThatDoNotDecodeLeaveTheDefaultsWhole) {
  // Valid keys whose values differ from the defaults. A decoder that kept what it had read before
  // hitting the error would return "/opt/py" or "files" and fail the comparison below, so these
  // cases prove that decoding is all or nothing.
  const std::string rest = R"("v4PythonPath":"/opt/py","showReportPanel":false,"toolsTab":"files")";
  const std::string cases[] = {
      R"({"v4PythonPath":"/opt/py","showReportPanel":false})",                            // no theme
      R"({"theme":"x","v4PythonPath":"/opt/py"})",                                        // no showReportPanel
      R"({"theme":"x","theme":"y",)" + rest + "}",                                        // a key twice
      R"({"theme":5,)" + rest + "}",                                                      // wrong type
      R"({"theme":"x","v4PythonPath":false,"showReportPanel":false})",                    // wrong type
      R"({"theme":"x",)" + rest + "} trailing",                                           // more than one value
      R"(["x",null,null,"/opt/py",null,null,false])",                                     // array too short
      "\"just a string\"",
      "{\"theme\":\"\xff\",\"showReportPanel\":false}",                                     // not UTF-8
      R"({"theme":"x","future":)" + std::string(600, '[') + std::string(600, ']') + "," + rest + "}",  // too deep
      "",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(load_from(text), default_settings());
    EXPECT_EQ(read_file(file()), text) << "a file that does not load is left as it is";
  }
  fs::remove(file());
  fs::create_directories(file());  // a folder where the file should be
  SettingsSlot slot;
  load_settings(slot);
  EXPECT_EQ(settings_get(slot), default_settings());
}

// The defaults stand in for a file that does not load, silently; the file itself holds the
// user's other values and is kept, under a name that says what it is, before a save replaces it.
TEST_F(Settings, AFileThatDoesNotLoadIsKeptAsideBeforeASaveReplacesIt) {
  // Different ways to be unreadable: broken syntax, a missing required key, bad encoding and sheer
  // size. The last is well-formed JSON with every required key, so only its length of over
  // 1,100,000 bytes keeps it from loading.
  const std::string cases[] = {
      R"({"theme":"mine","v4PythonPath":"/opt/py","showReportPanel":false,)",   // cut off
      R"({"v4PythonPath":"/opt/py","showReportPanel":false})",                  // no theme
      "{\"theme\":\"\xff\",\"showReportPanel\":false}",                      // not UTF-8
      R"({"theme":"x","showReportPanel":false,"v4PythonPath":")" + std::string(1100000, 'p') + "\"}",  // past the cap
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    // Clears the previous case's files; otherwise its set-aside copy would be counted in the
    // listing below.
    fs::remove_all(dir());
    EXPECT_EQ(load_from(text), default_settings());
    SettingsSlot slot;
    load_settings(slot);
    ASSERT_TRUE(apply_settings(slot, sample()));
    EXPECT_EQ(read_file(file()), sample_file);
    const auto names = test::names_in(dir());
    // Exactly two names also means that neither the temporary file nor settings.json.previous is
    // left behind.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "settings.json");
    // `rfind` with position 0 can match only at the start, so this is a prefix test. What follows
    // the dash is left open.
    EXPECT_EQ(names[1].rfind("settings.json.unreadable-", 0), 0u) << names[1];
    EXPECT_EQ(read_file(dir() / names[1]), text) << "kept byte for byte";

    // Kept once: the next save replaces the file it wrote itself.
    ASSERT_TRUE(apply_settings(slot, default_settings()));
    // The whole list is compared, suffix included, so neither a second copy nor a renamed first
    // one would pass.
    EXPECT_EQ(test::names_in(dir()), names);
  }

  // A file that loads, or none at all, leaves no other name behind.
  fs::remove_all(dir());
  // The first pass starts with no folder at all; the second loads the good file that the first one
  // wrote.
  for (int i = 0; i < 2; ++i) {
    SettingsSlot slot;
    load_settings(slot);
    ASSERT_TRUE(apply_settings(slot, sample()));
    EXPECT_EQ(test::names_in(dir()), std::vector<std::string>{"settings.json"});
  }
}

// The start reads the file on the GTK thread: what stands under either name in place of a
// settings file is neither waited on nor read whole, and the defaults stand.
TEST_F(Settings, WhatStandsUnderTheNameIsNeitherWaitedOnNorReadWhole) {
  using namespace std::chrono_literals;
  // Both names are tried because a load falls back to the kept-aside copy when settings.json is
  // absent, so either one can bring the start to a halt.
  for (const char* name : {"settings.json", "settings.json.previous"})
    for (test::Planted kind : test::every_planted) {
      SCOPED_TRACE(std::string(name) + " as " + test::planted_name(kind));
      test::within_deadline(1s, [&] {
        test::TempEnv own;
        const fs::path folder = own.home() / ".local/share/io.quelmaris.drelvaunt";
        test::plant(folder / name, kind);
        SettingsSlot slot;
        // A marker that is not a default. It shows that a load which finds nothing usable leaves
        // the slot's value untouched, where comparing with the defaults could not tell that from a
        // reset.
        slot.value.theme = "before load";
        load_settings(slot);
        EXPECT_EQ(settings_get(slot).theme, "before load");
        // The planted entry must not block a save either: the save has to succeed and end with the
        // normal file under settings.json.
        ASSERT_TRUE(apply_settings(slot, sample()));
        EXPECT_EQ(read_file(folder / "settings.json"), sample_file);
      });
    }
}

TEST_F(Settings, MissingOptionalKeysAndUnknownKeys) {
  auto s = load_from(R"({"theme":"t","showReportPanel":false,"future":{"a":[1,2]},"future2":1})");
  AppSettings expected;
  expected.theme = "t";
  expected.show_report_panel = false;
  EXPECT_EQ(s, expected);

  // Only the record's own keys count as duplicates.
  EXPECT_EQ(load_from(R"({"theme":"t","showReportPanel":false,"future":1,"future":2,"x":{"k":1,"k":2}})"), expected);

  // The array form: eight required places, the rest taken from the defaults.
  s = load_from(R"(["t",null,"gw",null,null,"/bin/q",false,"ws1"])");
  // Places count from 0: "gw" is at 2, "/bin/q" at 5, false at 6 and "ws1" at 7. `expected` still
  // carries theme "t" and the hidden report panel from the checks above, which the array repeats
  // at places 0 and 6.
  expected.v4_gateway_url = "gw";
  expected.quelmaris_cli_path = "/bin/q";
  expected.last_workspace_id = "ws1";
  EXPECT_EQ(s, expected);

  // The next save writes the 13 keys only.
  SettingsSlot slot;
  // Called only to put the file in place; the returned record is not needed.
  load_from(R"({"theme":"t","showReportPanel":true,"future":1})");
  load_settings(slot);
  // Writes the slot as it was loaded, without a new record, so any leftover of the unknown key
  // would have come through the load.
  ASSERT_TRUE(write_settings_file(slot));
  EXPECT_EQ(read_file(file()).find("future"), std::string::npos);
}

TEST_F(Settings, RetiredTemplateAddressMovesToTheDefaultAtLoad) {
  const std::string retired(retired_template_url);
  struct Case {
    std::string stored;
    std::string loaded;
  };
  // Only trailing slashes are overlooked when the stored address is compared. A longer path,
  // capitals or a trailing space make it a different address, which is kept as stored, and an
  // empty string stays empty instead of turning into the default.
  const Case cases[] = {
      {retired, std::string(default_template_url)},
      {retired + "/", std::string(default_template_url)},
      {retired + "///", std::string(default_template_url)},
      {retired + "/api", retired + "/api"},
      {"HTTPS://TEMPLATES.QUELMARIS.EXAMPLE", "HTTPS://TEMPLATES.QUELMARIS.EXAMPLE"},
      {retired + " ", retired + " "},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The address is pasted into the JSON unescaped, so a new case must not contain quotes or
    // backslashes.
    std::string text = R"({"theme":"t","showReportPanel":true,"templateUrl":")" + c.stored + "\"}";
    EXPECT_EQ(load_from(text).template_url, c.loaded);
    EXPECT_EQ(read_file(file()), text) << "the migration is made in memory only";
  }
}

TEST_F(Settings, InterruptedSaveStillLoadsTheOldValues) {
  // A crash after the old file was set aside and before the new one was committed.
  SettingsSlot slot;
  ASSERT_TRUE(apply_settings(slot, sample()));
  fs::rename(file(), previous());
  // Half a record under the temporary name. The load has to take the kept-aside copy and pay no
  // attention to this one.
  put_file(dir() / (".settings." + std::to_string(::getpid()) + ".tmp"), "{\"theme\":");

  SettingsSlot after_restart;
  load_settings(after_restart);
  EXPECT_EQ(settings_get(after_restart), sample());

  // A present settings.json wins over a kept-aside copy.
  AppSettings newer;
  newer.theme = "newer";
  // The kept-aside copy with the sample theme is still there, so reading the wrong file would give
  // "quelmaris-light" here.
  put_file(file(), encode_settings_file(newer));
  SettingsSlot again;
  load_settings(again);
  EXPECT_EQ(settings_get(again).theme, "newer");
}

TEST_F(Settings, StagingAroundAnExistingFile) {
  SettingsSlot slot;
  const auto tmp = dir() / (".settings." + std::to_string(::getpid()) + ".tmp");

  // Without settings.json a stale kept-aside copy is left alone.
  put_file(previous(), "stale");
  // There is no settings.json yet, so this save has nothing to set aside and no reason to touch
  // that name.
  ASSERT_TRUE(apply_settings(slot, default_settings()));
  EXPECT_EQ(read_file(previous()), "stale");

  // With settings.json the stale copy goes, and the commit removes the one it set aside.
  put_file(tmp, std::string(100000, 'x'));  // left by an earlier failed save of this process
  ASSERT_TRUE(apply_settings(slot, sample()));
  EXPECT_FALSE(fs::exists(previous()));
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(read_file(file()), sample_file);
}

// A reader looking while saves run finds settings.json every time, holding one whole record,
// and the kept-aside copy, whenever it sees one, holds a whole record too.
TEST_F(Settings, AReaderNeverFindsTheFileMissingWhileSavesRun) {
  SettingsSlot slot;
  AppSettings other = sample();
  other.theme = "another theme";
  // The file must exist before the reader starts, or its first looks would count as missing.
  ASSERT_TRUE(apply_settings(slot, sample()));
  const std::string texts[] = {encode_settings_file(sample()), encode_settings_file(other)};
  const auto whole = [&](const std::string& text) { return text == texts[0] || text == texts[1]; };

  // The whole file through one descriptor, or nothing when the name is not there.
  const auto look = [](const fs::path& p) -> std::optional<std::string> {
    // An open descriptor stays on the file it opened even if the name is given to another one
    // meanwhile, so a read cannot mix two saves.
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[4096];
    // Stops at the end of the file or on a read error. After an error the text is cut short, so it
    // counts as broken and not as missing.
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  };

  std::atomic<bool> saving{true};
  // Atomic because the saving loop polls `previous_seen` while the reader is still counting.
  std::atomic<long> looks{0}, missing{0}, broken{0}, previous_seen{0}, previous_broken{0};
  std::thread reader([&] {
    while (saving.load()) {
      ++looks;
      auto text = look(file());
      if (!text) ++missing;
      else if (!whole(*text)) ++broken;
      if (auto kept = look(previous())) {
        ++previous_seen;
        if (!whole(*kept)) ++previous_broken;
      }
    }
  });
  // Enough saves that the kept-aside copy is seen at least once; it exists only while one commits.
  int saves = 0;
  // Runs at least 300 saves and goes on only until a kept-aside copy has been seen, up to 3000.
  // Seen at save 120, the loop still runs to 300; first seen at 450, it ends there.
  for (; saves < 3000 && (saves < 300 || previous_seen.load() == 0); ++saves) {
    // Even rounds write the other theme and odd ones the sample. The file starts as the sample, so
    // each save changes its content.
    auto saved = apply_settings(slot, saves % 2 == 0 ? other : sample());
    if (!saved) {
      // Records the failure and leaves the loop instead of using ASSERT, which would return from
      // the test while the reader is still joinable, and destroying a joinable std::thread ends
      // the program.
      ADD_FAILURE() << saved.error();
      break;
    }
  }
  // Has to come before the join, since the reader loops until it sees this.
  saving = false;
  reader.join();

  EXPECT_EQ(missing.load(), 0) << "of " << looks.load() << " looks over " << saves << " saves";
  EXPECT_EQ(broken.load(), 0);
  EXPECT_GT(previous_seen.load(), 0) << "the old file is kept aside while a save commits";
  EXPECT_EQ(previous_broken.load(), 0);
  EXPECT_FALSE(fs::exists(previous())) << "the kept-aside copy goes once the save is done";
}

TEST_F(Settings, ALinkUnderTheTemporaryNameIsNeverFollowed) {
  const auto tmp = dir() / (".settings." + std::to_string(::getpid()) + ".tmp");
  const fs::path elsewhere = env.root() / "elsewhere";
  fs::create_directories(elsewhere);
  put_file(elsewhere / "victim.txt", "keep");
  struct Case {
    const char* name;
    fs::path target;
  };
  // Following the first link would overwrite an existing file; following the second would create a
  // new one. The checks on victim.txt and on the folder's listing catch one each.
  const Case cases[] = {
      {"a link to a file elsewhere", elsewhere / "victim.txt"},
      {"a link to nothing yet", elsewhere / "made-through-link"},
  };
  SettingsSlot slot;
  ASSERT_TRUE(apply_settings(slot, default_settings()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The save removes the temporary name itself, so this normally finds nothing, which
    // `fs::remove` does not treat as an error.
    fs::remove(tmp);
    fs::create_symlink(c.target, tmp);
    auto saved = apply_settings(slot, sample());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(read_file(elsewhere / "victim.txt"), "keep");
    EXPECT_EQ(test::names_in(elsewhere), std::vector<std::string>{"victim.txt"});
    // `symlink_status` looks at the entry itself. Plain `is_regular_file` on the path would follow
    // a link and accept it if it led to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file()))) << "settings.json must not become a link";
    EXPECT_EQ(read_file(file()), sample_file);
    // Also looks at the entry itself: for a dangling link, `fs::exists` on the path would answer
    // no although the link is still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  }
}

TEST_F(Settings, FailedSavesKeepTheNewRecordInMemoryAndTheOldFile) {
  SettingsSlot slot;
  ASSERT_TRUE(apply_settings(slot, default_settings()));
  const std::string old_text = read_file(file());

  // The old file cannot be set aside: a folder that is not empty holds the kept-aside name.
  put_file(previous() / "occupied", "x");
  // The slot takes the new record even though the save fails, so memory and disk differ
  // afterwards: memory holds the sample and the file still holds the defaults.
  auto r = apply_settings(slot, sample());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to stage existing settings: Is a directory (os error 21)");
  EXPECT_EQ(settings_get(slot), sample());
  EXPECT_EQ(read_file(file()), old_text);
  EXPECT_FALSE(fs::exists(dir() / (".settings." + std::to_string(::getpid()) + ".tmp")));

  // The folder cannot be created: a file holds its name.
  fs::remove_all(dir());
  put_file(dir(), "not a folder");
  r = apply_settings(slot, default_settings());
  ASSERT_FALSE(r);
  // Only the form of the system error is checked here, not which error it is.
  EXPECT_NE(r.error().find(" (os error "), std::string::npos) << r.error();
  EXPECT_EQ(settings_get(slot), default_settings());
}

TEST(SettingsArgument, ReaderMessages) {
  struct Case {
    const char* json_text;
    const char* message;  // empty: decodes
  };
  // The wording is part of the contract, so messages are compared whole. With both required keys
  // absent, theme is the one reported. An array needs at least 8 places and takes at most 13,
  // hence the failures at 7 and 14. Keys are case-sensitive: "Theme" is an unknown key, so neither
  // its number nor its likeness to "theme" matters.
  const Case cases[] = {
      {R"({"showReportPanel":true})", "missing field `theme`"},
      {R"({"theme":"t"})", "missing field `showReportPanel`"},
      {R"({})", "missing field `theme`"},
      {R"({"theme":1,"showReportPanel":true})", "invalid type: integer `1`, expected a string"},
      {R"({"theme":"t","showReportPanel":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"theme":"t","showReportPanel":true,"defaultShell":3})", "invalid type: integer `3`, expected a string"},
      {R"(["t",null,null,null,null,null,true])", "invalid length 7, expected struct AppSettings with 13 elements"},
      {R"([])", "invalid length 0, expected struct AppSettings with 13 elements"},
      {R"(["t",null,null,null,null,null,true,null,"s","u",true,true,"r","extra"])",
       "invalid length 14, expected fewer elements in array"},
      {R"("t")", "invalid type: string \"t\", expected struct AppSettings"},
      {R"(null)", "invalid type: null, expected struct AppSettings"},
      {R"({"theme":"t","showReportPanel":true,"Theme":5})", ""},
      {R"(["t",null,null,null,null,null,true,null,"s","u",true,true,"r"])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_text);
    auto r = decode_settings(json::parse(c.json_text));
    if (*c.message) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.message);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

// The two commands through the dispatcher, with the state the shell hands them.
class SettingsCommands : public Settings {
 protected:
  // The slot is created before any command runs, because the commands reach the settings through
  // `state`.
  SettingsCommands() : dispatcher(nullptr) {
    state.settings = std::make_shared<SettingsSlot>();
    register_core_commands(dispatcher, {[](AppState&) { return std::size_t{0}; }});
  }

  // Runs one command and hands back its reply. The callback writes to a local by reference, so
  // this works only for commands that reply before `invoke` returns; a later reply would write to
  // a variable that is gone.
  Reply call(std::string_view name, json args) {
    CallContext ctx;
    ctx.state = &state;
    ctx.window_label = "main";
    ctx.page_url = "drelvaunt://localhost/index.html";
    Reply out;
    bool handled = dispatcher.invoke(name, std::move(args), ctx, [&](Reply r) { out = std::move(r); });
    EXPECT_TRUE(handled);
    return out;
  }

  AppState state;
  Dispatcher dispatcher;
};

TEST_F(SettingsCommands, SaveThenGetAndArgumentErrors) {
  // Four keys go in and the reply must hold 13: those left out come back with their defaults, and
  // the empty runtime path stays "" instead of becoming null.
  json arg = json::parse(R"({"theme":"t","v4RuntimePath":"","showReportPanel":false,"toolsTab":"files"})");
  Reply saved = call("settings_save", {{"settings", arg}});
  ASSERT_TRUE(saved.ok) << saved.message;
  json result = json::parse(saved.json_text);
  EXPECT_EQ(result["theme"], "t");
  EXPECT_EQ(result["v4RuntimePath"], "");
  EXPECT_TRUE(result["lastWorkspaceId"].is_null());
  EXPECT_EQ(result["comfortPromptEnabled"], true);
  EXPECT_EQ(result.size(), 13u);

  Reply got = call("settings_get", json::object());
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(json::parse(got.json_text), result);
  // Ties the two routes together: the file written by the command decodes to the same record as
  // the argument itself.
  EXPECT_EQ(parse_settings_file(read_file(file())).value(), decode_settings(arg).value());

  Reply bad = call("settings_save", {{"settings", {{"showReportPanel", true}}}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.message, "invalid args `settings` for command `settings_save`: missing field `theme`");
  // Without the `settings` key there is nothing to decode, so the message names the missing
  // argument, whereas above it names the missing field inside it.
  Reply missing = call("settings_save", json::object());
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.message,
            "invalid args `settings` for command `settings_save`: command settings_save missing required key settings");
  EXPECT_EQ(json::parse(call("settings_get", json::object()).json_text), result) << "a refused save changes nothing";
}

}  // namespace
}  // namespace qd
