#pragma once
// What a page call reads or changes, as far as the order of a window's calls goes. A large message
// takes seconds to arrive in parts; the calls sent while it is on its way wait for it only where
// the two could see each other's effects, so that a probe of one file, a keystroke for another
// terminal or a look at the key store's state is not held up by a 16 MB write of some file.
// Nothing here touches the file system or GTK: names are compared as text, so that tests and the
// GTK thread alike can afford to ask.
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatcher.hpp"
#include "core/json_record.hpp"

namespace qd::shell {

// What a call keeps its order with, by how its command runs.
struct CallOrder {
  enum class Kind {
    Unknown,  // not parsed yet: waits for every call before it, and every call after it waits
    Task,     // runs as a task of its own: waits for every call before it
    Keyed,    // runs in one order with the calls of the same key (a lane, the GTK thread, a plugin)
  };
  Kind kind = Kind::Unknown;
  std::string key;
};

// One thing a call reads or changes: a file or folder, a terminal session, the settings... A name
// is a list of parts; a file's are the parts of its path, cleaned as the file commands clean what
// they are given and in lower case. Two names of one space are taken as one thing when the last
// part of either is one of the parts of the other: a file and the folders above it, a file and
// itself reached through "..", a folder that a link points into under the same name. No parts
// stand for every thing of the space. Two names of one file that share no part (a link to a file
// under another name, a hard link) are not seen as one.
struct Thing {
  std::string space;
  std::vector<std::string> parts;
  bool operator==(const Thing&) const = default;
};

struct CallReach {
  bool everything = true;    // what a command that declares no reach, or a malformed call, is taken to touch
  std::vector<Thing> things;  // when not everything; none: the call answers from the process alone
  bool operator==(const CallReach&) const = default;
};

// A file's name as a list of parts (see Thing); none when the path names no last part.
std::vector<std::string> path_parts(std::string_view path);

// What a call with these arguments touches, by its command's declared reach (core/command_reach.hpp).
// A key the command's things are named by that is missing or not text leaves the call touching
// everything, as does a command that declares nothing.
CallReach call_reach(const CommandReach* declared, const json& args);
// The same for the call `cmd` of the commands registered in `commands`; a name that is no command
// touches everything.
CallReach call_reach(const Dispatcher* commands, std::string_view cmd, const json& args);

bool overlap(const Thing& a, const Thing& b);
bool overlap(const CallReach& a, const CallReach& b);

// Whether a message, once whole, touches nothing beyond what its announcement said it would.
bool reach_within(const CallReach& actual, const CallReach& announced);

// A call waiting in a window's queue, or arriving behind the calls there.
struct CallFootprint {
  CallOrder order;
  CallReach reach;
  bool arriving = false;  // a large message whose parts are on their way, or that is being parsed
};

// Whether `later`, sent after `earlier` and `earlier` not yet run, must wait for it. A call not
// parsed yet holds every call behind it. Otherwise the calls that run in one order (one lane, the
// GTK thread, one plugin) keep it, and a task of its own waits for every call before it, as each
// of them could depend on a change sent before it; but only where the two touch one thing, since
// calls that touch nothing in common cannot see each other's effects. A task that is whole and
// waits only for the calls ahead of it holds no other: it would run beside them once dispatched,
// and each call behind it waits for what it touches of those calls itself.
bool holds(const CallFootprint& earlier, const CallFootprint& later);

// A call's reach as the dispatcher's lanes ask for it.
class LaneReach final : public CallReachHint {
 public:
  explicit LaneReach(CallReach reach) : reach_(std::move(reach)) {}
  bool overlaps(const CallReachHint& other) const override;

 private:
  CallReach reach_;
};

}  // namespace qd::shell
