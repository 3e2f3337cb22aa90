#include "core/supervised_internal.hpp"

#include <pwd.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <system_error>

namespace qd {

namespace fs = std::filesystem;

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t native_audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t native_audit_arch = AUDIT_ARCH_AARCH64;
#else
#error "the confined child's system call filter names this machine's ABI"
#endif


}  // namespace

// The system call filter bubblewrap puts on a confined child, as descriptor 4. System V shared
// memory lives on in the child's IPC namespace after every process let go of it, where no count
// of the processes' memory sees it, as large as the machine allows: it cannot be made there.
// Other ABIs get nothing (a 32-bit program reaches the same segments through ipc()).
Result<UniqueFd> confined_filter() {
  const std::uint32_t deny = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
  const sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_audit_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, deny),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __X32_SYSCALL_BIT
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, deny),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_shmget, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, deny),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  UniqueFd fd(::memfd_create("qd-confined-filter", MFD_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  if (::pwrite(fd.get(), program, sizeof program, 0) != static_cast<ssize_t>(sizeof program))
    return fail(os_error_text(errno ? errno : EIO));
  return fd;
}

// A file in memory that bubblewrap copies over the resolver file: nothing on disk to clean up,
// nothing the child could change for the next one.
Result<UniqueFd> relayed_resolver() {
  UniqueFd fd(::memfd_create("qd-relayed-resolver", MFD_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  const std::string_view text = relayed_resolver_text;
  if (::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return fail(os_error_text(errno ? errno : EIO));
  return fd;
}

// The host's loopback stays out (--disable-host-loopback): the gateway would otherwise lead to
// every server on this machine's 127.0.0.1. The MTU is slirp4netns's fastest.
std::vector<std::string> relay_arguments(int ready_fd) {
  return {"--configure", "--mtu=65520", "--disable-host-loopback", "--ready-fd", std::to_string(ready_fd)};
}

namespace {

// Where bubblewrap finds the system: each of these, bound read-only when it is a folder, made the
// same link when it is one (a merged /usr).
constexpr const char* system_folders[] = {"/usr", "/etc", "/opt", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

bool lies_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

struct SessionPlaces {
  // Folders of the session's sockets: the X server's, the session manager's, the runtime folder
  // with the session bus, the system bus's, the agent socket's.
  std::vector<fs::path> socket_folders;
  // Those, the shared /tmp holding some of them and the home folder with the X cookie.
  std::vector<fs::path> all;
};

// The places of the user's session, as they are really named.
SessionPlaces session_places() {
  std::vector<fs::path> sockets = {"/tmp/.X11-unix", "/tmp/.ICE-unix", "/run/dbus", "/run/user", "/var/run/dbus"};
  if (const char* runtime = ::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') sockets.emplace_back(runtime);
  if (const char* agent = ::getenv("SSH_AUTH_SOCK"); agent && agent[0] == '/')
    sockets.push_back(fs::path(agent).parent_path());
  std::vector<fs::path> others = {"/tmp"};
  if (const char* home = ::getenv("HOME"); home && home[0] == '/') others.emplace_back(home);
  passwd entry{};
  passwd* user = nullptr;
  std::vector<char> text(16384);
  if (::getpwuid_r(::getuid(), &entry, text.data(), text.size(), &user) == 0 && user && user->pw_dir &&
      user->pw_dir[0] == '/')
    others.emplace_back(user->pw_dir);
  const auto real = [](const fs::path& place) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(place, ec);
    return ec ? place : resolved;
  };
  SessionPlaces places;
  for (const fs::path& place : sockets) places.socket_folders.push_back(real(place));
  places.all = places.socket_folders;
  for (const fs::path& place : others) places.all.push_back(real(place));
  return places;
}

}  // namespace

// The bubblewrap arguments that run `program` (resolved) with `args` as `confinement` says.
std::vector<std::string> confined_arguments(const Confinement& confinement, const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::optional<fs::path>& cwd,
                                            const std::map<std::string, std::string>& env) {
  std::vector<std::string> out = {"--die-with-parent", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                                  "--unshare-cgroup-try", "--new-session", "--cap-drop", "ALL",
                                  "--seccomp", std::to_string(confined_filter_fd)};
  const bool shared_network = confinement.network == ConfinedNetwork::Shared;
  const bool relayed_network = confinement.network == ConfinedNetwork::Relayed;
  if (!shared_network) out.push_back("--unshare-net");
  // bubblewrap names its child, then waits until slirp4netns has given it a network.
  if (relayed_network)
    out.insert(out.end(),
               {"--info-fd", std::to_string(confined_info_fd), "--block-fd", std::to_string(confined_block_fd)});
  std::vector<fs::path> visible;
  for (const char* folder : system_folders) {
    struct stat st {};
    if (::lstat(folder, &st) != 0) continue;
    std::error_code ec;
    if (S_ISLNK(st.st_mode)) {
      const fs::path target = fs::read_symlink(folder, ec);
      if (ec) continue;
      out.insert(out.end(), {"--symlink", target.string(), folder});
    } else if (S_ISDIR(st.st_mode)) {
      out.insert(out.end(), {"--ro-bind", folder, folder});
    } else {
      continue;
    }
    const fs::path real = fs::canonical(folder, ec);
    if (!ec) visible.push_back(real);
  }
  // bubblewrap's /dev is a memory file system as large as half the machine's memory: it is made
  // read-only once its devices are in, and /dev/shm and /tmp get bounded ones of their own.
  const std::string tmpfs_size = std::to_string(confinement.tmpfs_bytes);
  out.insert(out.end(), {"--dev", "/dev", "--size", tmpfs_size, "--tmpfs", "/dev/shm", "--remount-ro", "/dev",
                         "--proc", "/proc", "--size", tmpfs_size, "--tmpfs", "/tmp"});

  // Read-only too: what the programs need from outside those folders (the folders on PATH, the
  // program's own installation), the resolver file where it lies outside them (under /run) for a
  // child with the network, and the readable folders. Folders, not their parents: a parent
  // such as /run also holds the user's sockets.
  std::vector<fs::path> extra;
  std::error_code ec;
  if (relayed_network) {
    // Over the file the resolver's name leads to, where it is a link (into /run, say): bubblewrap
    // makes the folders for it.
    const fs::path resolver = fs::weakly_canonical("/etc/resolv.conf", ec);
    out.insert(out.end(), {"--ro-bind-data", std::to_string(confined_resolver_fd),
                           ec || !resolver.is_absolute() ? std::string("/etc/resolv.conf") : resolver.string()});
  } else if (shared_network) {
    const fs::path resolver = fs::canonical("/etc/resolv.conf", ec);
    bool shown = false;
    for (const fs::path& seen : visible) shown = shown || lies_within(resolver, seen);
    if (!ec && !shown && fs::is_regular_file(resolver, ec))
      out.insert(out.end(), {"--ro-bind", resolver.string(), resolver.string()});
  }
  if (auto it = env.find("PATH"); it != env.end()) {
    std::string_view search = it->second;
    while (!search.empty()) {
      const size_t colon = search.find(':');
      const std::string_view entry = search.substr(0, colon);
      search = colon == std::string_view::npos ? std::string_view{} : search.substr(colon + 1);
      if (!entry.starts_with('/') || entry == "/") continue;
      extra.emplace_back(std::string(entry));
    }
  }
  const fs::path real_program = fs::canonical(program, ec);
  if (!ec) {
    extra.push_back(real_program.parent_path());
    // A package run by its installed command (npm and the rest) needs the whole installation.
    const std::string text = real_program.string();
    if (const size_t at = text.find("/lib/node_modules/"); at != std::string::npos && at > 0)
      extra.emplace_back(text.substr(0, at));
  }
  extra.insert(extra.end(), confinement.readable.begin(), confinement.readable.end());
  const SessionPlaces session = session_places();
  for (const fs::path& folder : extra) {
    const fs::path real = fs::canonical(folder, ec);
    if (ec || !fs::is_directory(real, ec)) continue;
    bool shown = false;
    for (const fs::path& seen : visible) shown = shown || lies_within(real, seen);
    // A read-only mount does not keep a client from a socket: a folder that holds a place of
    // the user's session (a PATH naming /tmp or the home folder) stays out.
    for (const fs::path& place : session.all) shown = shown || lies_within(place, real);
    if (shown) continue;
    out.insert(out.end(), {"--ro-bind", real.string(), folder.string()});
    visible.push_back(real);
  }
  for (const fs::path& folder : confinement.writable) out.insert(out.end(), {"--bind", folder.string(), folder.string()});
  // A writable folder that holds a socket folder of the session (a project run in place at
  // /tmp) gets an empty one over it.
  for (const fs::path& place : session.socket_folders) {
    bool inside = false;
    for (const fs::path& folder : confinement.writable) {
      const fs::path real = fs::weakly_canonical(folder, ec);
      inside = inside || (!ec && real != place && lies_within(place, real));
    }
    if (inside && fs::is_directory(place, ec)) out.insert(out.end(), {"--tmpfs", place.string()});
  }
  if (cwd) out.insert(out.end(), {"--chdir", cwd->string()});
  // Last: the folders bubblewrap made for the mounts above stay, but nothing new can be written
  // outside the writable ones.
  out.insert(out.end(), {"--remount-ro", "/", "--", program});
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace qd
