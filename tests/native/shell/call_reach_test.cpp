/*
 * Checks the rule that decides whether a later call must wait for an earlier one, and the reach it
 * rests on: the files, terminals and stores a call touches. A command table, filled once by the
 * application's own registration, is shared by the tests, so a changed declaration shows up here.
 * Calls paired with hand-written orders go through holds first; then path arguments are followed
 * from cleaning to the lower-case parts that key them. The last two tests compare a whole message
 * with its announcement, and require that two lists together cover the registered commands.
 */
#include "shell/call_reach.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "core/user_path.hpp"

namespace qd::shell {
namespace {

// The application's commands as they are registered: what a call touches is read from there.
const Dispatcher& registered() {
  // Filled on first use and kept for the rest of the run, so registration happens once however
  // many tests ask. The tests share this one table, which is why it is handed out as const.
  static const Dispatcher commands = [] {
    // No call is run through this dispatcher: the tests read its command names and declarations,
    // so it is built with a null argument.
    Dispatcher d(nullptr);
    app::register_all_commands(d);
    return d;
  }();
  return commands;
}

// Fixes the table to the registered one, so that a test names just a command and its arguments.
// The qualified name picks the three-argument function of the enclosing namespace.
CallReach call_reach(std::string_view cmd, const json& args) { return shell::call_reach(&registered(), cmd, args); }

// Orders are written by hand in these tests; reach alone comes from the registrations. Keyed
// orders are told apart by their key text: the rows below expect a call on "lane:pty-spawn" not to
// wait for one on this lane, even where both touch the same folder.
const CallOrder files_lane{CallOrder::Kind::Keyed, "lane:workspace-files"};
const CallOrder settings_lane{CallOrder::Kind::Keyed, "lane:settings"};
const CallOrder gtk_thread{CallOrder::Kind::Keyed, "main-thread"};
// A task carries no key. It can wait for an earlier keyed call that touches the same things, but a
// keyed call is not expected to wait for an earlier task.
const CallOrder task{CallOrder::Kind::Task, {}};
// The order of a message whose command cannot be read yet. Used with an empty command name, it
// must hold even app_version, which touches nothing, so here it is not enough to compare reaches.
const CallOrder unparsed{CallOrder::Kind::Unknown, {}};

// One side of a pair, kept as text so that a row reads like the message itself. The order is given
// by the row and is not looked up from the command.
struct Call {
  std::string cmd;
  std::string args;  // JSON text
  CallOrder order;
  // The rows set this to false on earlier calls only. A whole write that names its file still
  // holds a task on that project, while a whole task that could touch everything, such as
  // ecosystem_activity, lets a later task go. On a shared lane, a whole call of unknown reach
  // still holds the next one.
  bool arriving = true;  // a large message on its way; false: a whole call held behind one
};

// Turns a row into what holds compares. The arguments must be valid JSON, since json::parse throws
// otherwise; "null" is valid and stands for an announcement that carried no arguments.
CallFootprint footprint(const Call& c) {
  return CallFootprint{c.order, call_reach(c.cmd, json::parse(c.args)), c.arriving};
}

// The strings are spliced in without escaping, so a caller must pass text that is already valid
// inside a JSON string. A backslash in a path therefore takes four in the C++ source:
// "src\\\\big.txt" becomes src\\big.txt in the JSON, which parses to src\big.txt.
std::string write(std::string_view root, std::string_view rel) {
  return R"({"payload":{"workspaceRoot":")" + std::string(root) + R"(","relativePath":")" + std::string(rel) +
         R"(","content":"x"}})";
}
// The same unescaped splicing as in write, but with the two names at the top level: read and
// delete take them there, whereas the write command expects them inside "payload".
std::string file(std::string_view root, std::string_view rel) {
  return R"({"workspaceRoot":")" + std::string(root) + R"(","relativePath":")" + std::string(rel) + R"("})";
}
std::string path(std::string_view p) { return R"({"path":")" + std::string(p) + R"("})"; }
// Serves both pty_write and pty_write_agent, which find the terminal's id under "payload".
// pty_resize takes its id at the top level, so its row spells out its own JSON.
std::string keys(std::string_view id) { return R"({"payload":{"id":")" + std::string(id) + R"(","data":"k"}})"; }

// The direction matters: swapping the two calls can change the answer, because a task may wait for
// a lane where a lane does not wait for a task.
struct OrderCase {
  const char* what;
  Call earlier;  // still waiting: a large message on its way, or a call held behind one
  Call later;
  bool waits;
};

// For parsed calls two things must hold before the later one waits: their reaches meet, and their
// orders promised something. Equal keys keep their order, and a task waits for an earlier keyed
// call or task. So big_write holds a validation task on /home/u/proj, yet a pty_spawn in
// /home/u/proj/src may go ahead, being keyed to another lane.
TEST(CallOrderRule, ALaterCallWaitsOnlyForAnEarlierOneThatTouchesWhatItTouches) {
  const std::string ws = "/home/u/proj";
  // Touches /home/u/proj/src/big.txt. Most file rows vary just the later call against this one, so
  // a changed answer points to the later call's path, command or order.
  const Call big_write{"write_workspace_file", write(ws, "src/big.txt"), files_lane};
  // Touches terminal s1 and no file, so the rows can show that terminals are compared by id: s1
  // waits, s2 does not, even on the same thread.
  const Call paste{"pty_write", keys("s1"), gtk_thread};
  // Files meet when they are the same or one is a folder above the other: /home/u/proj/src meets
  // big.txt, /home/u/proj/lib does not. Comparing names from the root is not enough, though. A
  // quoted folder keeps its quote as an extra leading part, "lib/.." stays in the middle of a
  // path, and the configuration is declared from .config while the written path starts at /home/u.
  // These must still meet, or a read could overtake the write it depends on.
  const std::vector<OrderCase> cases = {
      {"a read of the file written", big_write, {"read_workspace_file", file(ws, "src/big.txt"), files_lane}, true},
      {"a probe of the file written", big_write, {"path_exists", path(ws + "/src/big.txt"), files_lane}, true},
      {"a delete of the file written", big_write, {"delete_workspace_file", file(ws, "src/big.txt"), files_lane}, true},
      {"the file written, named with blanks, quotes and \".\"",
       big_write, {"read_workspace_file", file(" \\\"" + ws + "/\\\" ", "./src//big.txt "), files_lane}, true},
      {"the file written, named through \"..\"",
       big_write, {"read_workspace_file", file(ws, "lib/../src/big.txt"), files_lane}, true},
      {"the file written, in other case", big_write, {"path_exists", path("/HOME/U/PROJ/SRC/BIG.TXT"), files_lane}, true},
      {"the file written, with backslashes", big_write, {"read_workspace_file", file(ws, "src\\\\big.txt"), files_lane}, true},
      {"a file whose name begins with a single quote, written, then probed",
       {"write_workspace_file", write(ws, "'notes"), files_lane}, {"path_exists", path(ws + "/'notes"), files_lane}, true},
      {"a file written under a name with a trailing ideographic space, then read without it",
       {"write_workspace_file", write(ws, "a.txt\u3000"), files_lane}, {"read_workspace_file", file(ws, "a.txt"), files_lane}, true},
      {"a listing of the folder it writes into", big_write, {"list_directory", path(ws + "/src"), files_lane}, true},
      {"a listing of the project", big_write, {"list_directory", path(ws), files_lane}, true},
      {"a validation of the project, as a task", big_write, {"run_workspace_stabilize_cmd", R"({"rootPath":"/home/u/proj"})", task}, true},
      {"another file on the same lane", big_write, {"path_exists", path(ws + "/src/other.txt"), files_lane}, false},
      {"a read of another file on the same lane", big_write, {"read_workspace_file", file(ws, "src/other.txt"), files_lane}, false},
      {"a listing of another folder", big_write, {"list_directory", path(ws + "/lib"), files_lane}, false},
      {"the key store's state, as a task", big_write, {"get_byok_status", "{}", task}, false},
      {"the project's media jobs, as a task", big_write, {"media_jobs", R"({"workspace":"/home/u/proj"})", task}, false},
      {"a terminal, on the GTK thread", big_write, {"pty_write", keys("s1"), gtk_thread}, false},
      {"a command of no known reach, as a task", big_write, {"export_something_else", "{}", task}, true},
      {"the runtime's configuration written, then the key store's state",
       {"write_workspace_file", write("/home/u", ".config/quelmaris/config.yaml"), files_lane}, {"get_byok_status", "{}", task}, true},
      {"a media request written, then the project's requests",
       {"write_workspace_file", write(ws, ".quelmaris/media-requests/r.json"), files_lane},
       {"media_requests", R"({"workspace":"/home/u/proj"})", task}, true},
      {"a write given as a list, then a read of its file",
       {"write_workspace_file", R"({"payload":["/home/u/proj","a.txt","x",null]})", files_lane},
       {"read_workspace_file", file(ws, "a.txt"), files_lane}, true},
      {"a write whose file is not known, then another file",
       {"write_workspace_file", R"({"payload":{"workspaceRoot":"/home/u/proj","content":"x"}})", files_lane},
       {"path_exists", path(ws + "/src/other.txt"), files_lane}, true},
      {"a write announced without its arguments, then another file",
       {"write_workspace_file", "null", files_lane}, {"path_exists", path(ws + "/src/other.txt"), files_lane}, true},
      {"a paste, then a key for the same terminal", paste, {"pty_write", keys("s1"), gtk_thread}, true},
      {"a paste, then a resize of the same terminal", paste, {"pty_resize", R"({"id":"s1","cols":80,"rows":24})", gtk_thread}, true},
      {"a paste, then the agent's brief to the same terminal, as a task", paste, {"pty_write_agent", keys("s1"), task}, true},
      {"a paste, then a key for another terminal", paste, {"pty_write", keys("s2"), gtk_thread}, false},
      {"a paste, then the agent's brief to another terminal", paste, {"pty_write_agent", keys("s2"), task}, false},
      {"a paste, then the version, on the GTK thread", paste, {"app_version", "{}", gtk_thread}, false},
      {"settings saved, then read", {"settings_save", R"({"settings":{}})", settings_lane}, {"settings_get", "{}", settings_lane}, true},
      {"a message not parsed yet, then anything", {"", "{}", unparsed}, {"app_version", "{}", gtk_thread}, true},
      // Calls of different orders run side by side once dispatched: their order promised nothing.
      {"a file written, then a terminal started in its folder on another lane",
       big_write, {"pty_spawn", R"({"options":{"cwd":"/home/u/proj/src"}})", {CallOrder::Kind::Keyed, "lane:pty-spawn"}}, false},
      {"a task, then a call on a lane", {"media_submit", R"({"workspace":"/home/u/proj","request":{}})", task},
       {"path_exists", path(ws + "/.quelmaris"), files_lane}, false},
      {"a task, then a task touching its project's requests", {"media_submit", R"({"workspace":"/home/u/proj","request":{}})", task},
       {"media_requests", R"({"workspace":"/home/u/proj"})", task}, true},
      // A page's own polls of no known reach wait for a large call; the tasks behind them need not.
      {"a whole task of no known reach held behind a large call, then a task",
       {"ecosystem_activity", "{}", task, false}, {"get_byok_status", "{}", task}, false},
      {"a whole call of no known reach held on a lane, then a call on that lane",
       {"export_diagnostics", "{}", {CallOrder::Kind::Keyed, "lane:diagnostics"}, false},
       {"export_diagnostics", "{}", {CallOrder::Kind::Keyed, "lane:diagnostics"}}, true},
      {"a whole write held behind a large one, then a task on its project",
       {"write_workspace_file", write(ws, "src/big.txt"), files_lane, false},
       {"run_workspace_stabilize_cmd", R"({"rootPath":"/home/u/proj"})", task}, true},
  };
  for (const OrderCase& c : cases)
    EXPECT_EQ(holds(footprint(c.earlier), footprint(c.later)), c.waits) << c.what;
}

// Empty and "." parts are dropped and letters are lowered, so "a\\b/./c//" gives a, b, c. A ".."
// in the middle is kept as a part, but a path ending in ".." gives no parts at all, just like "/"
// and the empty string: its last name does not say which folder is meant.
TEST(CallReach, AFileIsNamedByThePartsOfItsPath) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/home/u/p", {"home", "u", "p"}},
      {"  \"/Home/U/P/\"  ", {"home", "u", "p"}},
      {"\xE2\x80\x9C/a/b\xE2\x80\x9D", {"a", "b"}},
      {"a\\b/./c//", {"a", "b", "c"}},
      {"/a/../b", {"a", "..", "b"}},
      {"/a/b/..", {}},
      {"/", {}},
      {"", {}},
  };
  for (const auto& [raw, parts] : cases) EXPECT_EQ(path_parts(raw), parts) << raw;
}

// The parts of the first file a call touches.
std::vector<std::string> file_parts(const CallReach& reach) {
  // A call that touches everything names no file to compare, so this fails first. The check does
  // not stop the test, and the search below still runs.
  EXPECT_FALSE(reach.everything);
  for (const Thing& t : reach.things)
    if (t.space == "file") return t.parts;
  // The empty list returned next is also a valid answer, expected for "/srv/notes/..". Without
  // this failure a call that touches no file would pass for one that touches every file.
  ADD_FAILURE() << "no file touched";
  return {};
}

// A call is ordered by the very file its command opens: the path as the command cleans it, and no
// further, or two calls on one file could pass each other.
TEST(CallReach, APathArgumentIsKeyedByThePathTheFileCommandsOpen) {
  // Cleaning happens once. With the outer quotes off, the blank and curly quotes inside them
  // belong to the opened path, so they stay in its parts: "\" /srv/notes\"" opens " /srv/notes"
  // and gives " ", srv, notes. Single quotes are not removed, and the one before the first slash
  // becomes a part of its own.
  const struct {
    std::string given;
    std::string opened;  // what the file commands make of it
    // Letters are lowered here but not in the opened path: "~/Notes/" opens as "~/Notes" and is
    // keyed by "~" and "notes". The "~" stays a plain part.
    std::vector<std::string> parts;
  } cases[] = {
      {"'/srv/notes'", "'/srv/notes'", {"'", "srv", "notes'"}},
      {"\u00A0/srv/notes\u3000", "/srv/notes", {"srv", "notes"}},
      {"\" /srv/notes\"", " /srv/notes", {" ", "srv", "notes"}},
      {"\" \u201C/srv/notes\u201D \"", " \u201C/srv/notes\u201D ", {" \u201C", "srv", "notes\u201D "}},
      {"~/Notes/", "~/Notes", {"~", "notes"}},
      {"/srv/a/../Notes/", "/srv/a/../Notes", {"srv", "a", "..", "notes"}},
      {" \"/srv/My Notes///\" ", "/srv/My Notes", {"srv", "my notes"}},
      {"/srv/notes/..", "/srv/notes/..", {}},
      {"/a/", "/a/", {"a"}},
  };
  for (const auto& c : cases) {
    // Checks the cleaning itself before the keys. If clean_user_path changes, this line tells that
    // apart from a command that keys its path differently from the way it is opened.
    EXPECT_EQ(clean_user_path(c.given), c.opened) << c.given;
    for (const char* cmd : {"path_exists", "list_directory", "is_valid_project_root"})
      EXPECT_EQ(file_parts(call_reach(cmd, json{{"path", c.given}})), c.parts) << cmd << " " << c.given;
  }
}

// A project folder and a path inside it lose only the white space around them: the file commands,
// validations and the start command open them with any quotes still on; the media commands open
// the folder exactly as given, a terminal starts in its folder with ASCII blanks trimmed.
TEST(CallReach, AFolderArgumentIsKeyedByTheFolderItsCommandOpens) {
  // Builds the JSON value directly, so names with quotes need no JSON escaping here, unlike the
  // text helpers above.
  auto in_project = [](std::string root, std::string rel) {
    return json{{"workspaceRoot", std::move(root)}, {"relativePath", std::move(rel)}};
  };
  // Each row depends on how its command trims. " \"/srv/p\" " loses its outer blanks but not its
  // quotes, so joining a.txt and splitting at the slashes gives a quote, srv, p with a quote,
  // a.txt. For media_jobs the blank before /srv/p survives as a first part, and for pty_spawn the
  // ideographic space survives while the ASCII blank at the end goes.
  const struct {
    const char* what;
    std::string cmd;
    json args;
    std::vector<std::string> parts;
  } cases[] = {
      {"a quoted file name", "read_workspace_file", in_project("/srv/p", "\"notes.txt\""), {"srv", "p", "\"notes.txt\""}},
      {"a name beginning with a single quote", "read_workspace_file", in_project("/srv/p", "'notes.txt"),
       {"srv", "p", "'notes.txt"}},
      {"a name in Unicode white space", "delete_workspace_file", in_project("/srv/p", "\u00A0notes.txt\u3000"),
       {"srv", "p", "notes.txt"}},
      {"a name with \".\" and doubled separators", "delete_workspace_file", in_project("/srv/p/", "./docs//a.txt "),
       {"srv", "p", "docs", "a.txt"}},
      {"a quoted project folder", "write_workspace_file",
       json{{"payload", {{"workspaceRoot", " \"/srv/p\" "}, {"relativePath", "a.txt"}, {"content", "x"}}}},
       {"\"", "srv", "p\"", "a.txt"}},
      {"a validation of a folder in single quotes", "run_workspace_stabilize_cmd", json{{"rootPath", "'/srv/p'"}},
       {"'", "srv", "p'"}},
      {"the start command of a folder under ~", "package_start_command", json{{"rootPath", " ~/p/ "}}, {"~", "p"}},
      {"the media jobs of a folder with a blank before it", "media_jobs", json{{"workspace", " /srv/p"}},
       {" ", "srv", "p", ".quelmaris"}},
      {"a terminal in a quoted folder", "pty_spawn", json{{"options", {{"cwd", "\"/srv/p\""}}}}, {"\"", "srv", "p\""}},
      {"a terminal in a folder in other white space", "pty_spawn", json{{"options", {{"cwd", "\u3000/srv/p "}}}},
       {"\u3000", "srv", "p"}},
  };
  // file_parts takes the first file in the reach. A terminal also touches the runtime's
  // configuration file, so pty_spawn must list its folder before it for these rows to hold.
  for (const auto& c : cases) EXPECT_EQ(file_parts(call_reach(c.cmd, c.args)), c.parts) << c.what;
}

// Later calls may already have been let past on the strength of the announcement, so the whole
// message may narrow its reach but not widen it. An announcement without the file's name touches
// everything and covers any file; a message that no longer names its file touches everything and
// does not fit within one file.
TEST(CallReach, AWholeMessageMustTouchNoMoreThanItsAnnouncementSaid) {
  struct Case {
    const char* what;
    std::string cmd;
    std::string announced;  // the arguments the announcement carried
    std::string actual;     // the arguments of the whole message
    bool within;
  };
  const std::vector<Case> cases = {
      {"the file announced", "write_workspace_file", R"({"payload":{"workspaceRoot":"/p","relativePath":"a"}})",
       write("/p", "a"), true},
      {"another file than announced", "write_workspace_file", R"({"payload":{"workspaceRoot":"/p","relativePath":"a"}})",
       write("/p", "b"), false},
      {"an announcement without the file's name", "write_workspace_file", R"({"payload":{"workspaceRoot":"/p"}})",
       write("/p", "b"), true},
      {"the terminal announced", "pty_write", R"({"payload":{"id":"s1"}})", keys("s1"), true},
      {"another terminal than announced", "pty_write", R"({"payload":{"id":"s1"}})", keys("s2"), false},
      {"a message whose file is no longer named", "write_workspace_file",
       R"({"payload":{"workspaceRoot":"/p","relativePath":"a"}})", R"({"payload":{"content":"x"}})", false},
  };
  // The argument order matters: the whole message's reach comes first, the announced one second.
  // Swapped, the row without the file's name and the row whose file is no longer named would both
  // give the opposite answer.
  for (const Case& c : cases)
    EXPECT_EQ(reach_within(call_reach(c.cmd, json::parse(c.actual)), call_reach(c.cmd, json::parse(c.announced))),
              c.within)
        << c.what;
}

// What each command's registration says its calls touch, one call or more per command: the file
// commands by the path as each cleans it, the terminals by their id, the stores of the process by
// name. A call that does not name what its command's things are named by touches everything, and
// so does every call of a command that declares no reach. Every registered command is in one of
// the two lists, so a command added without a word of what it touches is named here.
TEST(CallReach, EachCommandTouchesWhatItsRegistrationDeclares) {
  // A default CallReach touches everything, so a call whose arguments cannot be read errs towards
  // waiting.
  const CallReach everything{};
  const CallReach nothing{false, {}};
  auto touching = [](std::vector<Thing> things) { return CallReach{false, std::move(things)}; };
  // The parts are taken as written, so a row must give them already split and lowered:
  // "/srv/P/a.txt" is expected as srv, p, a.txt.
  auto file = [](std::vector<std::string> parts) { return Thing{"file", std::move(parts)}; };
  auto pty = [](std::string id) { return Thing{"pty", {std::move(id)}}; };
  const Thing media{"media", {}};
  const Thing settings{"settings", {}};
  const Thing workspaces{"workspaces", {}};
  const Thing byok{"byok", {}};
  // Has no home folder in front, and is declared by the terminal and key store commands alike.
  const Thing runtime_config = file({".config", "quelmaris", "config.yaml"});
  // A file with no parts stands for the whole file tree. It is narrower than everything, since
  // terminals and stores stay out of it. It is expected where a folder comes to "/" or is empty,
  // where a terminal's cwd is null or absent, and for media_refresh and media_output, which name a
  // job by id and not its folder.
  const Thing every_file = file({});
  // Absent, null and wrongly typed values can differ: pty_spawn without a cwd touches every file,
  // but a cwd of 5 touches everything. The list form of a payload is read for
  // write_workspace_file, while the same form for pty_write touches everything.
  const struct {
    std::string cmd;
    std::string args;  // JSON text
    CallReach reach;
  } cases[] = {
      {"app_version", "{}", nothing},
      {"platform", "{}", nothing},
      {"home_directory", "{}", nothing},
      {"default_shell", "{}", nothing},
      {"path_exists", R"({"path":"/srv/P/a.txt"})", touching({file({"srv", "p", "a.txt"})})},
      {"path_exists", "{}", everything},
      {"path_exists", R"({"path":7})", everything},
      {"list_directory", R"({"path":" \"/srv/p/\" ","limit":3})", touching({file({"srv", "p"})})},
      {"is_valid_project_root", R"({"path":"~/p"})", touching({file({"~", "p"})})},
      {"package_start_command", R"({"rootPath":" /srv/p "})", touching({file({"srv", "p"})})},
      {"package_start_command", R"({"path":"/srv/p"})", everything},
      {"run_workspace_stabilize_cmd", R"({"rootPath":"'/srv/p'"})", touching({file({"'", "srv", "p'"})})},
      {"run_workspace_stabilize_sandbox_cmd", R"({"rootPath":"/srv/p"})", touching({file({"srv", "p"})})},
      {"read_workspace_file", R"({"workspaceRoot":"/srv/p","relativePath":"src/a.ts"})",
       touching({file({"srv", "p", "src", "a.ts"})})},
      {"read_workspace_file", R"({"workspaceRoot":"/srv/p"})", everything},
      {"read_workspace_file", R"({"workspaceRoot":"/","relativePath":"a.ts"})", touching({every_file})},
      {"delete_workspace_file", R"({"workspaceRoot":"/srv/p","relativePath":"b"})", touching({file({"srv", "p", "b"})})},
      {"delete_workspace_file", R"({"relativePath":"b"})", everything},
      {"write_workspace_file", R"({"payload":{"workspaceRoot":"/srv/p","relativePath":"a.txt","content":"x"}})",
       touching({file({"srv", "p", "a.txt"})})},
      {"write_workspace_file", R"({"payload":["/srv/p","b.txt","x",null]})", touching({file({"srv", "p", "b.txt"})})},
      {"write_workspace_file", R"({"payload":["/srv/p"]})", everything},
      {"write_workspace_file", R"({"payload":"/srv/p/a.txt"})", everything},
      {"write_workspace_file", "{}", everything},
      {"pty_write", R"({"payload":{"id":"s1","data":"x"}})", touching({pty("s1")})},
      {"pty_write", R"({"payload":["s1","x"]})", everything},
      {"pty_write", R"({"id":"s1"})", everything},
      {"pty_write_agent", R"({"payload":{"id":"s4","data":"x"}})", touching({pty("s4")})},
      {"pty_resize", R"({"id":"s2","cols":80,"rows":24})", touching({pty("s2")})},
      {"pty_kill", R"({"id":"s3"})", touching({pty("s3")})},
      {"pty_kill", R"({"id":3})", everything},
      {"pty_spawn", R"({"options":{"cwd":" /srv/p ","cols":80}})",
       touching({file({"srv", "p"}), byok, runtime_config})},
      {"pty_spawn", R"({"options":{"cwd":null}})", touching({every_file, byok, runtime_config})},
      {"pty_spawn", R"({"options":{}})", touching({every_file, byok, runtime_config})},
      {"pty_spawn", R"({"options":{"cwd":5}})", everything},
      {"pty_spawn", R"({"options":"/srv/p"})", everything},
      {"pty_spawn", "{}", everything},
      {"media_jobs", R"({"workspace":"/srv/P"})", touching({media, file({"srv", "p", ".quelmaris"})})},
      {"media_jobs", R"({"workspace":""})", touching({media, every_file})},
      {"media_jobs", "{}", everything},
      {"media_requests", R"({"workspace":" /srv/p"})", touching({media, file({" ", "srv", "p", ".quelmaris"})})},
      {"media_submit", R"({"workspace":"/srv/p","request":{}})", touching({media, file({"srv", "p", ".quelmaris"})})},
      {"media_profiles", "{}", touching({media})},
      {"media_connect", R"({"label":"l"})", touching({media})},
      {"media_disconnect", R"({"id":"x"})", touching({media})},
      {"media_models", "{}", touching({media})},
      {"media_refresh", R"({"id":"x"})", touching({media, every_file})},
      {"media_output", R"({"id":"x","index":0})", touching({media, every_file})},
      {"settings_get", "{}", touching({settings})},
      {"settings_save", R"({"settings":{}})", touching({settings})},
      {"workspace_list", "{}", touching({workspaces})},
      {"workspace_save", R"({"workspace":{}})", touching({workspaces})},
      {"workspace_delete", R"({"id":"w1"})", touching({workspaces})},
      {"get_byok_status", "{}", touching({byok, runtime_config})},
      {"set_byok_config", R"({"baseUrl":"https://b.example"})", touching({byok, runtime_config})},
  };
  // The commands that say nothing of what they touch: each of their calls waits for every call sent
  // before it, and every call after it waits for it.
  const std::set<std::string> touching_anything = {
      "assistant_create", "assistant_disconnect", "assistant_list", "assistant_login", "assistant_open_asset",
      "assistant_send", "assistant_status", "assistant_stop", "check_drelvaunt_update", "detect_quelmaris_cli",
      "download_drelvaunt_update", "ecosystem_account", "ecosystem_activity", "ecosystem_disconnect",
      "ecosystem_open", "ecosystem_quit", "ecosystem_readiness", "ecosystem_sign_in", "ecosystem_wallet",
      "export_diagnostics", "get_bundled_cli_status", "install_bundled_cli", "install_drelvaunt_update",
      "launch_quelmaris_login", "open_social_console", "quelmaris_auth_status", "quelmaris_auth_token",
      "quelmaris_http_proxy", "quelmaris_login", "quelmaris_logout", "record_local_run", "run_fenmoor_repo_command",
      "run_quelmaris_update", "social_host"};
  std::set<std::string> in_table;
  for (const auto& c : cases) {
    in_table.insert(c.cmd);
    // An unknown name also gives everything, so the rows that expect everything would still pass
    // for a command that was renamed or removed. This check catches that.
    EXPECT_TRUE(registered().knows(c.cmd)) << c.cmd << " is not registered";
    // Keeps the two lists apart; a command in both would claim a declared reach and none at once.
    EXPECT_FALSE(touching_anything.contains(c.cmd)) << c.cmd << " has a row and is listed as touching anything";
    EXPECT_EQ(call_reach(c.cmd, json::parse(c.args)), c.reach) << c.cmd << " " << c.args;
  }
  for (const std::string& name : touching_anything) {
    // Needed for the same reason as in the table: the comparison below would succeed for a
    // misspelled name.
    EXPECT_TRUE(registered().knows(name)) << name << " is not registered";
    EXPECT_EQ(call_reach(name, json::object()), everything) << name;
  }
  // Goes the other way, from the registrations to the lists, so that a new command fails here
  // until it is put in one of them.
  for (const std::string& name : registered().names()) {
    if (in_table.contains(name)) continue;
    EXPECT_TRUE(touching_anything.contains(name))
        << name << " has no row here: give it the rows of what it touches, or list it as touching anything";
    // Comparing reaches cannot show this, because a command that declares one may still give
    // everything for empty arguments, as path_exists does. The declaration itself is read instead.
    // The pointer can be followed because the name came from the same table.
    EXPECT_FALSE(registered().command(name)->reach) << name << " declares what it touches, and has no row here";
  }
  // The order test relies on this for its empty command name and for "export_something_else": a
  // name that is not registered must count as touching everything.
  EXPECT_EQ(call_reach("no_such_command", json::object()), everything);
}

}  // namespace
}  // namespace qd::shell
