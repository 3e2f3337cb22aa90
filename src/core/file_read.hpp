#pragma once
// Reading a whole file into memory, told apart as read, missing, or failed.
#include <fcntl.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>

namespace qd {

enum class ReadFailureKind { Missing, NotRegular, TooLarge, Io };

struct ReadFailure {
  ReadFailureKind kind;
  std::string message;  // the OS error text ("not a regular file", "larger than the limit")
};

// For the files the app keeps for itself (settings, its config file): whatever the path opens to
// is read, waiting as long as it takes. Missing only when no entry has that name; a path through
// something that is not a folder fails like any other open.
std::expected<std::string, ReadFailure> read_whole_file(const std::filesystem::path& path);

enum class FollowLinks { Yes, No };

inline constexpr std::uint64_t unlimited_read = std::numeric_limits<std::uint64_t>::max();

// The shared reader for files that others can plant or swap, and for any read made while a lock
// is held: the open never waits (a FIFO's open would wait for a writer),
// anything but a regular file is refused before a byte is read, and never more than max_bytes are
// read, however large the file is or grows while it is read (TooLarge). Missing also when a
// component of the path is not a folder. FollowLinks::No refuses a link as the last name.
std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                          FollowLinks follow = FollowLinks::Yes,
                                                          std::uint64_t max_bytes = unlimited_read);

// The same for the entry `name` of the folder open at dirfd.
std::expected<std::string, ReadFailure> read_regular_file_at(int dirfd, const std::string& name, FollowLinks follow,
                                                             std::uint64_t max_bytes = unlimited_read);

// The flags such a read opens with (O_CLOEXEC aside), for callers that reach the file their own
// way, such as beneath a project folder.
inline constexpr int small_file_open_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// The same checks and bound for a file the caller opened with small_file_open_flags.
std::expected<std::string, ReadFailure> read_opened_file(int fd, std::uint64_t max_bytes = unlimited_read);

}  // namespace qd
