#pragma once
// The one way the app reads a whole file into memory, told apart as read, missing, or failed.
//
// The open never waits (a FIFO's open would wait for a writer), anything but a regular file is
// refused before a byte is read (a FIFO, a device such as /dev/zero, a folder), and never more
// than max_bytes are read, however large the file is or grows while it is read. Every caller
// names its own cap: there is no unbounded form, so a file planted or swapped under a name the
// app reads can neither hold a thread for ever nor fill the memory.
#include <fcntl.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace qd {

enum class ReadFailureKind { Missing, NotRegular, TooLarge, Io };

struct ReadFailure {
  ReadFailureKind kind;
  // Why, as a clause: the OS error text (also for a folder: "Is a directory (os error 21)"), "a
  // named pipe (FIFO), not a regular file", "larger than the limit of 4194304 bytes".
  std::string message;
};

enum class FollowLinks { Yes, No };

// Missing when no entry has that name, and when a component of the path is not a folder.
// FollowLinks::No refuses a link as the last name (Io).
std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path, FollowLinks follow,
                                                          std::uint64_t max_bytes);

// The same for the entry `name` of the folder open at dirfd.
std::expected<std::string, ReadFailure> read_regular_file_at(int dirfd, const std::string& name, FollowLinks follow,
                                                             std::uint64_t max_bytes);

// The last tail_bytes of a regular file (the whole file when it is shorter), as long as it was
// when it was opened: the same open and the same refusals, and however the file grows while it
// is read, no more than tail_bytes are read. For a log that is read from its end.
std::expected<std::string, ReadFailure> read_regular_file_tail(const std::filesystem::path& path, FollowLinks follow,
                                                               std::uint64_t tail_bytes);

// The flags such a read opens with (O_CLOEXEC aside), for callers that reach the file their own
// way, such as beneath a project folder.
inline constexpr int small_file_open_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// The same checks and bound for a file the caller opened with small_file_open_flags.
std::expected<std::string, ReadFailure> read_opened_file(int fd, std::uint64_t max_bytes);

}  // namespace qd
