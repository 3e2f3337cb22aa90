#pragma once
// Reading a whole file into memory, told apart as read, missing, or failed.
#include <expected>
#include <filesystem>
#include <string>

namespace qd {

enum class ReadFailureKind { Missing, NotRegular, Io };

struct ReadFailure {
  ReadFailureKind kind;
  std::string message;  // the OS error text ("not a regular file" for NotRegular)
};

// For the files the app keeps for itself (settings, its config file): whatever the path opens to
// is read, waiting as long as it takes. Missing only when no entry has that name; a path through
// something that is not a folder fails like any other open.
std::expected<std::string, ReadFailure> read_whole_file(const std::filesystem::path& path);

enum class FollowLinks { Yes, No };

// For files the user names, read on the thread that runs the synchronous commands (the GTK main
// thread): a FIFO or device is never opened to wait on, nor read. Missing also when a component
// of the path is not a folder.
std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                          FollowLinks follow = FollowLinks::Yes);

}  // namespace qd
