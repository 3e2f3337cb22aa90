#pragma once
// What a command's call reads or changes, as the command says where it is registered: the files,
// folders, terminal sessions and stores of the process that its arguments name. The shell keeps a
// window's calls in order by it (shell/call_reach.hpp): a call waits only for the calls before it
// that touch something it touches. Only the argument keys are named here; the shell reads them
// from the call and compares what they name as text, without the file system.
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace qd {

// How a command cleans a path argument before it opens it. The order of calls is kept by the very
// file the command opens, so each path is keyed as its own command cleans it and no further.
enum class PathCleaning {
  Exact,     // opened exactly as given (the media commands' project folder)
  UserPath,  // as clean_user_path leaves it (the probes and the listing)
  Folder,    // white space around it trimmed (a project folder and a path inside it)
  Blanks,    // ASCII blanks around it trimmed (a terminal's starting folder)
};

// One thing a call touches.
struct Touch {
  enum class Kind {
    Fixed,   // `space` with fixed `parts` (none: every thing of that space), whatever the arguments
    Named,   // `space`, named by the text of `key` (a terminal session by its id)
    Path,    // a file or folder named by the text of `key`, cleaned as `cleaning` says; `parts`
             // follow a path that names one (a folder the command keeps inside the project)
    PathIn,  // the file at `relative_key` inside the folder at `key`, both cleaned as Folder
  };
  Kind kind = Kind::Fixed;
  std::string space;
  std::vector<std::string> parts;
  std::string key;
  std::string relative_key;
  PathCleaning cleaning = PathCleaning::Exact;
  // Path: a missing or null key names every file rather than leaving the call touching everything.
  bool absent_is_every_file = false;

  // Something the process keeps of its own: the settings, the workspace list, the key store.
  static Touch store(std::string space) { return Touch{Kind::Fixed, std::move(space), {}, {}, {}, {}, false}; }
  // One file by its fixed parts; none: every file.
  static Touch file(std::vector<std::string> parts) {
    return Touch{Kind::Fixed, "file", std::move(parts), {}, {}, {}, false};
  }
  static Touch every_file() { return file({}); }
  static Touch named_by(std::string space, std::string key) {
    return Touch{Kind::Named, std::move(space), {}, std::move(key), {}, {}, false};
  }
  static Touch path(std::string key, PathCleaning cleaning, std::vector<std::string> below = {}) {
    return Touch{Kind::Path, "file", std::move(below), std::move(key), {}, cleaning, false};
  }
  // A starting folder that may be left out: then any folder.
  static Touch path_or_every_file(std::string key, PathCleaning cleaning) {
    return Touch{Kind::Path, "file", {}, std::move(key), {}, cleaning, true};
  }
  static Touch path_in(std::string folder_key, std::string relative_key) {
    return Touch{Kind::PathIn, "file", {}, std::move(folder_key), std::move(relative_key), PathCleaning::Folder, false};
  }
  bool operator==(const Touch&) const = default;
};

// Where the keys of a command's things are read: the arguments object itself, or one record
// argument. A record that is missing or is no object leaves the call touching everything; one sent
// as the list of its fields (as the record reader takes it) has `fields` in their order.
struct ReachRecord {
  std::string key;                  // empty: the arguments object
  std::vector<std::string> fields;  // the list form's fields, in order; none: no list form
  bool operator==(const ReachRecord&) const = default;
};

// A command's declared reach. No things: the call answers from the process alone. A key named
// here that is missing or not text leaves the call touching everything, as does a command that
// declares no reach at all.
struct CommandReach {
  ReachRecord record;
  std::vector<Touch> things;
  bool operator==(const CommandReach&) const = default;
};

}  // namespace qd
