#pragma once
// Writing a whole buffer to a file descriptor.
#include <string_view>

namespace qd {

// Writes every byte, retrying short writes and EINTR; 0 or the errno that stopped it (EIO for a
// write that took no byte).
int write_all(int fd, std::string_view bytes);

}  // namespace qd
