#pragma once
// Reading a whole file without ever opening a FIFO or device: such an open, or a read from it,
// would block the thread that runs the synchronous commands, which is the GTK main thread.
#include <expected>
#include <filesystem>
#include <string>

namespace qd {

enum class ReadFailureKind { Missing, NotRegular, Io };

struct ReadFailure {
  ReadFailureKind kind;
  std::string message;  // the OS error text ("not a regular file" for NotRegular)
};

enum class FollowLinks { Yes, No };

std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                          FollowLinks follow = FollowLinks::Yes);

}  // namespace qd
