#include "updater/install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/file_read.hpp"
#include "core/supervised.hpp"
#include "core/text_cut.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8_text.hpp"
#include "updater/artifacts.hpp"
#include "updater/download.hpp"

extern char** environ;

namespace qd::updater {

namespace {

constexpr std::size_t max_identity_bytes = 64 * 1024;

Result<std::string> read_identity(const std::filesystem::path& path) {
  auto text = read_regular_file(path, FollowLinks::No, max_identity_bytes);
  if (!text && text.error().kind == ReadFailureKind::TooLarge)
    return fail("Downloaded installer identity is malformed");
  if (!text || !is_valid_utf8(*text)) return fail("Downloaded installer identity is missing");
  return std::move(*text);
}

// Reads from fd to its end, each block handed to `take`.
template <class Take>
Result<void> read_blocks(int fd, std::size_t block, Take&& take) {
  std::vector<char> buf(block);
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) return {};
    take(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

// Starts the opener with the path as its only argument and no descriptor of ours but the
// standard output and error. Fails when it cannot start or, within the grace time, exits with
// a failure (no handler for the file): then the application must stay.
Result<void> hand_over(const std::string& opener, const std::string& path, std::chrono::milliseconds grace) {
  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  // As the children we supervise start: the application ignores SIGPIPE and the calling thread
  // may block signals, and neither belongs to the desktop's opener or the installer it starts.
  SpawnAttributes attr;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(attr.get(), &empty);
  ::posix_spawnattr_setsigdefault(attr.get(), &all);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv{const_cast<char*>(opener.c_str()), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, opener.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return fail("Failed to launch installer: " + os_error_text(rc));
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
      if (WIFEXITED(status)) return fail(fmt::format("Failed to launch installer: xdg-open exited with status {}", WEXITSTATUS(status)));
      return fail(fmt::format("Failed to launch installer: xdg-open ended by signal {}", WTERMSIG(status)));
    }
    if (done < 0 && errno != EINTR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The full grace time passes either way, so the opener has the file before we go.
  std::this_thread::sleep_until(deadline);
  return {};
}

}  // namespace

InstallServices default_install_services() {
  InstallServices s;
  s.key = release_public_key();
  s.exit_process = [] { ::_exit(0); };
  return s;
}

Result<void> install_update(std::string_view path, const InstallServices& services) {
  TRY(std::filesystem::path installer, find_artifact(std::filesystem::path(std::string(path)), updates_area));
  TRY(std::filesystem::path sidecar, find_artifact(artifact_sidecar_path(installer), updates_area));
  TRY(std::string identity, read_identity(sidecar));
  std::string_view rest = identity;
  const auto nl = rest.find('\n');
  const std::string_view expected = trim_white_space(rest.substr(0, nl));
  std::string_view signature;
  if (nl != std::string_view::npos) {
    rest.remove_prefix(nl + 1);
    signature = trim_white_space(rest.substr(0, rest.find('\n')));
  }
  if (!is_sha256_hex(expected)) return fail("Downloaded installer identity is malformed");

  UniqueFd fd(::open(installer.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail("Downloaded installer cannot be opened: " + os_error_text(errno));
  Sha256 digest;
  if (auto read = read_blocks(fd.get(), hash_block_bytes, [&](std::string_view b) { digest.update(b); }); !read)
    return fail("Downloaded installer cannot be verified: " + read.error());
  if (!equal_ignoring_ascii_case(expected, digest.hex())) return fail("Downloaded installer changed after verification");

  std::string bytes;
  if (struct stat st{}; ::fstat(fd.get(), &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0)
    return fail("Downloaded installer cannot be read for signature verification: " + os_error_text(errno));
  if (auto read = read_blocks(fd.get(), 1 << 20, [&](std::string_view b) { bytes.append(b); }); !read)
    return fail("Downloaded installer cannot be read for signature verification: " + read.error());
  TRY_VOID(verify_update_signature(bytes, signature, services.key));
  bytes = std::string();

  TRY_VOID(hand_over(services.opener, installer.string(), services.grace));
  if (services.exit_process) services.exit_process();
  return {};
}

}  // namespace qd::updater
