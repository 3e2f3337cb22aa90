// list_directory with the file tree's limit of 120 on folders of 10, 1,000, 10,000 and 100,000
// entries, against a sorted `ls -1` of the same folder (LC_ALL=C, so ls compares bytes with no
// collation; its output goes to /dev/null), interleaved in the same run with the same warm
// page cache. A third column times the listing as it was: every entry's name, path and key
// made, the whole folder stable-sorted, then cut; its result must equal the command's, or the
// program fails before it prints a ratio.
//
//   bench_directory_listing [rounds, default 11]
//
// Each folder holds one entry in ten as a folder and the rest as empty files, with names in
// mixed case (about one in sixteen beyond ASCII). Everything it made is deleted at the end.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/utf8_text.hpp"
#include "measure.hpp"
#include "workspace/directory_listing.hpp"
#include "workspace/text_util.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qd::bench::median;

constexpr std::uint64_t tree_limit = 120;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void fill(const fs::path& dir, int count, std::mt19937& rng) {
  fs::create_directories(dir);
  static const char* const stems[] = {"index", "README", "Component", "util", "test", "Main", "\xC3\x84nderung"};
  for (int i = 0; i < count; ++i) {
    const char* stem = stems[rng() % (rng() % 16 == 0 ? 7 : 6)];
    const std::string name = std::string(stem) + "-" + std::to_string(rng() % 1000000) + "-" + std::to_string(i);
    const fs::path p = dir / (i % 10 == 0 ? name : name + ".ts");
    if (i % 10 == 0) {
      ::mkdir(p.c_str(), 0755);
    } else {
      const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) std::exit(1);
      ::close(fd);
    }
  }
}

double time_ls(const fs::path& dir) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::setenv("LC_ALL", "C", 1);
    ::execlp("ls", "ls", "-1", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double t = ms_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "ls -1 failed\n");
    std::exit(1);
  }
  return t;
}

// The listing before it kept only what the cut needs.
std::vector<qd::DirEntry> full_sort(const fs::path& dir, std::size_t cap) {
  struct Sortable {
    qd::DirEntry entry;
    std::string key;
  };
  std::vector<Sortable> entries;
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) std::exit(1);
  const int dfd = ::dirfd(handle);
  while (const dirent* d = ::readdir(handle)) {
    const std::string_view raw = d->d_name;
    if (raw == "." || raw == "..") continue;
    bool is_dir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) std::exit(1);
      is_dir = S_ISDIR(st.st_mode);
    }
    if (raw.starts_with('.')) continue;
    std::string name = qd::utf8_lossy(raw);
    std::string path = qd::utf8_lossy((dir / std::string(raw)).native());
    std::string key = qd::text::unicode_lower(name);
    entries.push_back({qd::DirEntry{std::move(name), std::move(path), is_dir}, std::move(key)});
  }
  ::closedir(handle);
  std::stable_sort(entries.begin(), entries.end(), [](const Sortable& a, const Sortable& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.key < b.key;
  });
  std::vector<qd::DirEntry> out;
  for (std::size_t i = 0; i < std::min(cap, entries.size()); ++i) out.push_back(std::move(entries[i].entry));
  return out;
}

bool same(const std::vector<qd::DirEntry>& a, const std::vector<qd::DirEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].path != b[i].path || a[i].is_dir != b[i].is_dir) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 11;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qd-bench-listing-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  std::mt19937 rng(20261218);
  std::printf("%9s %12s %12s %14s %10s %10s\n", "entries", "listing ms", "ls -1 ms", "full sort ms", "vs ls", "vs sort");
  for (const int count : {10, 1000, 10000, 100000}) {
    const fs::path dir = root / std::to_string(count);
    fill(dir, count, rng);
    std::vector<double> listing, ls, sorted;
    // One of each before the timing, so all three meet the same warm folder.
    (void)qd::list_directory(dir.string(), tree_limit);
    (void)time_ls(dir);
    for (int r = 0; r < rounds; ++r) {
      // Which goes first alternates, so neither always finds the caches the other left.
      for (int k = 0; k < 3; ++k) {
        switch ((r + k) % 3) {
          case 0: {
            const auto t = Clock::now();
            auto got = qd::list_directory(dir.string(), tree_limit);
            listing.push_back(ms_since(t));
            if (!got || got->size() != std::min<std::size_t>(tree_limit, count)) return std::fprintf(stderr, "listing failed\n"), 1;
            if (r == 0 && !same(*got, full_sort(dir, tree_limit)))
              return std::fprintf(stderr, "the listing differs from the full sort at %d entries\n", count), 1;
            break;
          }
          case 1: ls.push_back(time_ls(dir)); break;
          default: {
            const auto t = Clock::now();
            auto got = full_sort(dir, tree_limit);
            sorted.push_back(ms_since(t));
            if (got.empty()) return 1;
          }
        }
      }
    }
    const double l = median(listing), s = median(ls), f = median(sorted);
    std::printf("%9d %12.2f %12.2f %14.2f %10.2f %10.2f\n", count, l, s, f, l / s, l / f);
  }
  fs::remove_all(root);
  return 0;
}
