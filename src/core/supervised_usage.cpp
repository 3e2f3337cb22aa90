/*
 * Adds up, from what /proc shows, the memory that processes hold and the disk space of files they
 * deleted but still hold. process_tree turns a root pid into a list of pids, and measure_held runs
 * such a list through one Tally. For each process the status counters come first, then the open
 * descriptors, then the mappings. The set `seen` spans the whole list, so a file counted through a
 * descriptor is not counted again through a mapping or another process. Reads that fail add
 * nothing and do not stop the count.
 */
#include "core/supervised_usage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/unique_fd.hpp"

namespace qd {

namespace {

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

// A proc file's text, at most `limit` bytes of it; empty when it cannot be read (a process that
// just ended).
std::string read_proc(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  std::string out;
  if (!fd) return out;
  char buf[16384];
  // The limit is tested between reads, so the last chunk may carry the text past it: with a limit
  // of 1024 the first read may still bring up to 16384 bytes.
  while (out.size() < limit) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

template <class T>
bool parse_number(std::string_view text, T& out, int base = 10) {
  // The whole text must be the number: "12a" stops at the a and fails, as do an empty text and a
  // value too large for T.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

bool is_pid_name(const char* name, pid_t& pid) { return parse_number(std::string_view(name), pid) && pid > 0; }

// "pid (name) state ppid ...": the name may hold blanks and parentheses, the last ')' ends it.
pid_t parent_in_stat(std::string_view stat) {
  const size_t close = stat.rfind(')');
  // In "42 (a) b) S 7 1" the last ')' is at 8 and the parent's pid starts four further on, at 12,
  // which gives 7. Text that ends before that gives -1.
  if (close == std::string_view::npos || close + 4 > stat.size()) return -1;
  std::string_view rest = stat.substr(close + 4);
  rest = rest.substr(0, rest.find(' '));
  pid_t ppid = -1;
  return parse_number(rest, ppid) ? ppid : -1;
}

// The value in kB of the status line `key`, in bytes.
std::uint64_t status_bytes(std::string_view status, std::string_view key) {
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    // The colon must follow the key at once, so that a longer name with the same start does not
    // match.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    line = line.substr(0, line.find(' '));
    std::uint64_t kib = 0;
    // A value of 2048 kB gives 2048 * 1024 = 2097152; one that does not parse gives 0, like a
    // missing line.
    return parse_number(line, kib) ? kib * 1024 : 0;
  }
  return 0;
}

using FileKey = std::pair<dev_t, ino_t>;

struct Tally {
  std::optional<dev_t> disk;
  std::set<FileKey> seen;
  HeldUsage usage;

  void count_open(const std::string& link_path, std::string_view target) {
    const bool memory_file = target.starts_with("/memfd:");
    if (!memory_file && !(disk && target.ends_with(" (deleted)"))) return;
    struct stat st {};
    // stat follows the /proc link to the open file itself, so it answers even when no folder lists
    // the file any more.
    if (::stat(link_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Duplicated and inherited descriptors lead to the same device and inode; the first one met
    // decides for all.
    if (!seen.insert({st.st_dev, st.st_ino}).second) return;
    // st_blocks is in units of 512 bytes: 8 blocks are 4096 bytes, and the holes of a sparse file
    // add nothing.
    const std::uint64_t bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
    if (memory_file) usage.memory_bytes += bytes;
    else if (st.st_nlink == 0 && st.st_dev == *disk) usage.deleted_file_bytes += bytes;
  }

  // A deleted file kept only through a mapping: its size through the mapping's own link when this
  // process may follow it (privileged), else the mapped length, the least it holds.
  void count_mapped(const std::string& proc_dir, std::string_view line) {
    if (!disk || !line.ends_with(" (deleted)")) return;
    // start-end perms offset major:minor inode path
    std::string_view fields[6];
    std::string_view rest = line;
    for (auto& field : fields) {
      while (rest.starts_with(' ')) rest.remove_prefix(1);
      const size_t blank = rest.find(' ');
      field = rest.substr(0, blank);
      rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank);
    }
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    if (rest.starts_with("/memfd:")) return;  // resident pages are counted as memory already
    const size_t dash = fields[0].find('-');
    const size_t colon = fields[3].find(':');
    std::uint64_t start = 0, end = 0, inode = 0;
    unsigned dev_major = 0, dev_minor = 0;
    // Addresses and device numbers are hexadecimal, the inode decimal: the range 1000-3000 is
    // 0x2000 = 8192 bytes long.
    if (dash == std::string_view::npos || colon == std::string_view::npos ||
        !parse_number(fields[0].substr(0, dash), start, 16) || !parse_number(fields[0].substr(dash + 1), end, 16) ||
        !parse_number(fields[3].substr(0, colon), dev_major, 16) ||
        !parse_number(fields[3].substr(colon + 1), dev_minor, 16) || !parse_number(fields[4], inode) || end < start)
      return;
    if (::makedev(dev_major, dev_minor) != *disk || inode == 0) return;
    const FileKey key{*disk, static_cast<ino_t>(inode)};
    if (seen.contains(key)) return;
    // Used when the link below cannot be followed. The first range met then stands for the file,
    // since `seen` skips its later ones.
    std::uint64_t bytes = end - start;
    struct stat st {};
    const std::string link = proc_dir + "/map_files/" + std::string(fields[0]);
    if (::stat(link.c_str(), &st) == 0) {
      // A link count above 0 means that some folder still lists the file under another name, so
      // its space is not hidden.
      if (st.st_nlink != 0 || st.st_dev != *disk || !S_ISREG(st.st_mode)) return;
      bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    seen.insert(key);
    usage.deleted_file_bytes += bytes;
  }

  void count_process(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string status = read_proc(dir + "/status", 1 << 16);
    // Resident pages of ordinary files (RssFile) stay out of the sum. A process that has ended
    // gives an empty status and adds 0.
    usage.memory_bytes += status_bytes(status, "RssAnon") + status_bytes(status, "RssShmem") +
                          status_bytes(status, "VmSwap");

    const std::string fd_dir = dir + "/fd";
    if (Dir fds(::opendir(fd_dir.c_str()), ::closedir); fds) {
      while (const dirent* entry = ::readdir(fds.get())) {
        if (entry->d_name[0] == '.') continue;
        const std::string link = fd_dir + "/" + entry->d_name;
        char target[4096];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        if (n > 0) count_open(link, std::string_view(target, static_cast<size_t>(n)));
      }
    }
    if (!disk) return;
    // V8 maps hundreds of ranges; a map list past 8 MiB is cut there.
    const std::string maps = read_proc(dir + "/maps", 8 << 20);
    size_t at = 0;
    while (at < maps.size()) {
      size_t end = maps.find('\n', at);
      if (end == std::string::npos) end = maps.size();
      count_mapped(dir, std::string_view(maps).substr(at, end - at));
      at = end + 1;
    }
  }
};

}  // namespace

std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree;
  if (root <= 0) return tree;
  std::multimap<pid_t, pid_t> children;
  if (Dir proc(::opendir("/proc"), ::closedir); proc) {
    while (const dirent* entry = ::readdir(proc.get())) {
      pid_t pid = 0;
      if (!is_pid_name(entry->d_name, pid)) continue;
      const pid_t parent = parent_in_stat(read_proc(std::string("/proc/") + entry->d_name + "/stat", 1024));
      // Drops both a parent of 0, which processes without a visible parent have, and the -1 of an
      // unreadable stat.
      if (parent > 0) children.emplace(parent, pid);
    }
  }
  // The listing is read over time, so a pid reused meanwhile could close a loop: each pid once.
  std::set<pid_t> taken{root};
  tree.push_back(root);
  // The list is its own work queue, walked by index because push_back may move it. With 10 the
  // parent of 11 and 12, and 11 of 13, it grows to 10, 11, 12, 13.
  for (size_t i = 0; i < tree.size(); ++i) {
    const auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it)
      if (taken.insert(it->second).second) tree.push_back(it->second);
  }
  return tree;
}

HeldUsage measure_held(const std::vector<pid_t>& pids, std::optional<dev_t> disk) {
  Tally tally{disk, {}, {}};
  for (pid_t pid : pids) tally.count_process(pid);
  return tally.usage;
}

}  // namespace qd
