#pragma once
// Who may read what the application creates.
//
// What Drelvaunt writes for itself is the user's alone: its data, configuration and cache
// folders, the runtime area, and the stores WebKit keeps for the windows (the sign-in and
// service windows' cookies among them). The process runs with the creation mask 077, set once
// at start before any thread exists, so WebKit's helper processes, which write those stores,
// inherit it as well.
//
// What is the user's own work keeps the user's own mask: the files and folders the project
// file commands create, and whatever the programs started for the user write (terminal shells,
// npm, the agent, the desktop opener and what it opens).
#include <sys/types.h>

#include <optional>

namespace qd {

// Sets the creation mask to 077 and keeps the one the process had as the user's. Called first
// thing at start, before any thread; a second call changes nothing.
void keep_created_files_private();

// The user's mask when keep_created_files_private ran; nothing otherwise, when whatever is
// created gets the user's mask anyway.
std::optional<mode_t> user_creation_mask();

// Gives a file or folder that was just created with `requested` the mode the user's mask would
// have given it. fd may be opened with O_PATH. Nothing to do (0) unless the process keeps its
// files private; otherwise 0 or the errno of the failed change.
int give_user_creation_mode(int fd, mode_t requested);

// Between fork and exec (async-signal-safe): the child gets the user's mask back.
void restore_user_creation_mask();

// While one is alive, the calling thread creates with the user's mask, and so does every child
// it spawns (a child copies its spawning thread's mask). The thread first takes a file-system
// context of its own, for good, so no other thread of the process sees the change; it keeps the
// working folder it had, which the app never changes. Where the kernel refuses that, the thread
// keeps the private mask: the child then errs on the private side.
class UserCreationMaskScope {
 public:
  UserCreationMaskScope();
  ~UserCreationMaskScope();
  UserCreationMaskScope(const UserCreationMaskScope&) = delete;
  UserCreationMaskScope& operator=(const UserCreationMaskScope&) = delete;

 private:
  std::optional<mode_t> previous_;
};

}  // namespace qd
