/*
 * Opens the two ends of a pseudo-terminal and sets its window size. open_pty gets the master
 * first, since the slave is derived from it, then applies the size through set_size and makes the
 * master non-blocking last. The first step that fails ends the call with the system's error text.
 */
#include "pty/session_internal.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>

namespace qd::pty_detail {

namespace {

constexpr std::uint16_t kMinCols = 30;
constexpr std::uint16_t kMinRows = 4;

}  // namespace

Result<void> set_size(int fd, std::uint16_t cols, std::uint16_t rows) {
  winsize ws{};
  // Smaller requests are raised, not refused: 0 columns by 0 rows becomes 30 by 4, and 80 by 2
  // becomes 80 by 4.
  ws.ws_row = std::max(rows, kMinRows);
  ws.ws_col = std::max(cols, kMinCols);
  if (::ioctl(fd, TIOCSWINSZ, &ws) < 0) return fail(os_error_text(errno));
  return {};
}

Result<Pty> open_pty(std::uint16_t cols, std::uint16_t rows) {
  Pty pty;
  pty.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.master) return fail(os_error_text(errno));
  if (::grantpt(pty.master.get()) < 0 || ::unlockpt(pty.master.get()) < 0) return fail(os_error_text(errno));
#ifdef TIOCGPTPEER
  pty.slave.reset(::ioctl(pty.master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
#endif
  if (!pty.slave) {
    char name[128];
    // ptsname_r returns its error number, so e is reported here instead of errno.
    if (int e = ::ptsname_r(pty.master.get(), name, sizeof name); e != 0) return fail(os_error_text(e));
    pty.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.slave) return fail(os_error_text(errno));
  }
  TRY_VOID(set_size(pty.master.get(), cols, rows));
  // The writer waits for room in poll, where closing the session can wake it; the reader polls
  // anyway.
  const int flags = ::fcntl(pty.master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pty.master.get(), F_SETFL, flags | O_NONBLOCK) < 0) return fail(os_error_text(errno));
  return pty;
}

}  // namespace qd::pty_detail
