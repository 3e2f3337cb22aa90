#pragma once
// Opening a path strictly inside a folder that is already open: the kernel checks every step of
// the lookup at the moment it is made, so neither "..", an absolute link nor a folder swapped for
// a link between a check and a use can lead the open outside that folder.
#include <linux/openat2.h>

#include <cstdint>

namespace qd {

// Every step stays beneath dirfd; links inside it are followed.
inline constexpr std::uint64_t resolve_beneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
// The same, and no link may be met on the way at all (ELOOP).
inline constexpr std::uint64_t resolve_beneath_no_links = resolve_beneath | RESOLVE_NO_SYMLINKS;

// One openat2 lookup of path beneath dirfd with flags (O_CLOEXEC is added). The descriptor, or
// -errno: EXDEV for a step that would leave the folder, ELOOP for a link where none may be,
// ENOSYS where the kernel has no openat2 (Linux before 5.6).
int open_beneath(int dirfd, const char* path, int flags, std::uint64_t resolve = resolve_beneath);

}  // namespace qd
