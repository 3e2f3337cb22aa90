// Wall time of the sandbox copy of a project near its limits (10,000 files, about 200 MiB)
// against `cp -a` of the same tree, in the same run and with the same warm page cache.
//
//   bench_sandbox_copy [rounds, default 5]
//
// Builds the tree in a fresh folder under TMPDIR (100 folders of 100 files: 9,990 of 16 KiB and
// 10 of 4.5 MiB, random bytes; one file in seven executable, one in eleven group-readable only,
// and a lint settings file), then alternates the two copies into fresh destinations and prints
// each time, the medians and their ratio. After each timed round, outside the timing, the
// sandbox copy is checked against the source: the same names, each entry a regular file or a
// folder as in the source (no link), the same bytes and the same permission bits; a copy that
// differs ends the program with a failure, so a fast copy that copies wrongly never reports a
// ratio. Everything it made is deleted at the end.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "measure.hpp"
#include "workspace/sandbox_copy.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qd::bench::median;
using qd::bench::seconds_since;

void write_random(const fs::path& p, std::size_t size, std::mt19937_64& rng) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const auto v = rng();
    std::copy_n(reinterpret_cast<const char*>(&v), 8, bytes.data() + i);
  }
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::uint64_t build_tree(const fs::path& root) {
  std::mt19937_64 rng(42);
  std::uint64_t total = 0;
  int big = 0;
  for (int d = 0; d < 100; ++d) {
    const fs::path dir = root / ("pkg" + std::to_string(d)) / "src";
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) {
      const bool large = f == 0 && d % 10 == 0 && big < 10;
      const std::size_t size = large ? 4608 * 1024 : 16 * 1024;
      big += large ? 1 : 0;
      const fs::path file = dir / ("file" + std::to_string(f) + ".js");
      write_random(file, size, rng);
      const int n = d * 100 + f;
      if (n % 7 == 0) fs::permissions(file, fs::perms(0755));
      else if (n % 11 == 0) fs::permissions(file, fs::perms(0640));
      total += size;
    }
  }
  // One hidden file the copy keeps; it takes the place of one 16 KiB file in the count.
  fs::remove(root / "pkg1" / "src" / "file99.js");
  std::ofstream(root / ".eslintrc.json") << "{\"root\": true}\n";
  total -= 16 * 1024;
  total += fs::file_size(root / ".eslintrc.json");
  return total;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::string bx(1 << 20, '\0'), by(1 << 20, '\0');
  for (;;) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return x.eof() && y.eof();
    if (std::memcmp(bx.data(), by.data(), static_cast<std::size_t>(x.gcount())) != 0) return false;
  }
}

// Every difference between the copy and its source, as lines; empty when the copy is whole.
std::vector<std::string> copy_differences(const fs::path& source, const fs::path& copy, mode_t umask_bits) {
  std::vector<std::string> out;
  const auto listing = [](const fs::path& root) {
    std::vector<fs::path> names;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
      names.push_back(fs::relative(it->path(), root));
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto from = listing(source), to = listing(copy);
  if (from != to) out.push_back("the names differ: " + std::to_string(from.size()) + " in the source, " +
                                std::to_string(to.size()) + " in the copy");
  for (const auto& name : to) {
    const auto s = fs::symlink_status(source / name), c = fs::symlink_status(copy / name);
    if (c.type() != s.type() || (c.type() != fs::file_type::regular && c.type() != fs::file_type::directory)) {
      out.push_back(name.string() + ": not the source's type (or a link)");
      continue;
    }
    if (c.type() != fs::file_type::regular) continue;
    const auto want = static_cast<unsigned>(s.permissions() & fs::perms::all) & ~static_cast<unsigned>(umask_bits);
    if (static_cast<unsigned>(c.permissions() & fs::perms::all) != want) out.push_back(name.string() + ": mode differs");
    if (!same_bytes(source / name, copy / name)) out.push_back(name.string() + ": bytes differ");
    if (out.size() > 10) break;
  }
  return out;
}


double time_cp(const fs::path& from, const fs::path& to) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("cp", "cp", "-a", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double t = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "cp -a failed\n");
    std::exit(1);
  }
  return t;
}

double time_sandbox(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  qd::SandboxBudget budget;
  const auto start = Clock::now();
  auto r = qd::copy_workspace_sandbox(from, to, from, 0, budget);
  const double t = seconds_since(start);
  if (!r) {
    std::fprintf(stderr, "sandbox copy failed: %s\n", r.error().c_str());
    std::exit(1);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string tmpl = (fs::temp_directory_path() / "qd-bench-copy-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path work = tmpl;
  const fs::path source = fs::canonical(work) / "project";
  const std::uint64_t bytes = build_tree(source);
  const mode_t umask_bits = ::umask(0);
  ::umask(umask_bits);
  std::printf("tree: 10000 files, %.1f MiB\n", static_cast<double>(bytes) / (1024.0 * 1024.0));

  std::vector<double> cp_times, sandbox_times;
  for (int i = 0; i < rounds; ++i) {
    const fs::path a = work / ("cp-" + std::to_string(i));
    const fs::path b = work / ("sandbox-" + std::to_string(i));
    // Alternate which goes first, so neither always meets the cache the other warmed.
    if (i % 2 == 0) {
      cp_times.push_back(time_cp(source, a));
      sandbox_times.push_back(time_sandbox(source, b));
    } else {
      sandbox_times.push_back(time_sandbox(source, b));
      cp_times.push_back(time_cp(source, a));
    }
    std::printf("round %d: cp -a %.3f s, sandbox copy %.3f s\n", i + 1, cp_times.back(), sandbox_times.back());
    // The project's own folder is copied to the destination itself.
    const auto wrong = copy_differences(source, b, umask_bits);
    for (const auto& line : wrong) std::fprintf(stderr, "sandbox copy: %s\n", line.c_str());
    if (!wrong.empty()) return 1;
    fs::remove_all(a);
    fs::remove_all(b);
  }
  const double cp_median = median(cp_times), sandbox_median = median(sandbox_times);
  std::printf("median: cp -a %.3f s, sandbox copy %.3f s, ratio %.2f (aim: at most 1.50)\n", cp_median,
              sandbox_median, sandbox_median / cp_median);
  fs::remove_all(work);
  return 0;
}
