// Start to first paint and whole-tree memory of a windowed program under X.
//
//   bench_first_paint --runs N --label NAME [--colour RRGGBB] -- program args...
//
// Each run starts the program, polls a pixel inside its window until it turns into the given
// colour (the start screen's background) or, without one, the colour the program settles on
// (found once by a calibration run), and reports the time since exec. Three seconds after first paint it sums Pss over /proc/<pid>/smaps_rollup of the
// program and every process below it. Prints medians.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

unsigned long pixel_at(Display* d, int x, int y) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0;
  unsigned long p = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  return p;
}

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* dir = opendir("/proc");
  while (dirent* e = readdir(dir)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    out[pid] = ppid;
  }
  closedir(dir);
  return out;
}

long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value;
  std::string unit;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value >> unit;
      return value;
    }
    std::string skip;
    std::getline(in, skip);
  }
  return 0;
}

// root and every process descended from it, as the process table stands now.
std::set<pid_t> process_tree(pid_t root) {
  auto pp = parents();
  std::set<pid_t> tree{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (auto [pid, ppid] : pp)
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
  }
  return tree;
}

long tree_pss_kib(pid_t root) {
  long sum = 0;
  for (pid_t p : process_tree(root)) sum += pss_kib(p);
  return sum;
}

void kill_tree(pid_t root) {
  const std::set<pid_t> tree = process_tree(root);
  for (pid_t p : tree) kill(p, SIGTERM);
  int status;
  waitpid(root, &status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (pid_t p : tree) kill(p, SIGKILL);
}

pid_t start(char** argv) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execvp(argv[0], argv);
    _exit(127);
  }
  return pid;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string label = "program";
  std::optional<unsigned long> colour;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--label") && i + 1 < argc) label = argv[++i];
    else if (!std::strcmp(argv[i], "--colour") && i + 1 < argc) colour = std::strtoul(argv[++i], nullptr, 16);
  }
  if (i + 1 >= argc) {
    std::fprintf(stderr, "usage: bench_first_paint [--runs N] [--label NAME] -- program args...\n");
    return 2;
  }
  char** program = argv + i + 1;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  int x = DisplayWidth(d, 0) / 4, y = DisplayHeight(d, 0) / 2;
  unsigned long background = pixel_at(d, x, y);

  pid_t pid = 0;
  unsigned long target = 0;
  if (colour) {
    target = *colour;  // a 24-bit TrueColor visual, as Xvfb's default screen has
  } else {
    // Calibration: the colour the program's window settles on at that point.
    pid = start(program);
    std::this_thread::sleep_for(std::chrono::seconds(6));
    target = pixel_at(d, x, y);
    kill_tree(pid);
  }
  if (target == background) {
    std::fprintf(stderr, "%s: nothing painted at the probe point\n", label.c_str());
    return 1;
  }

  std::vector<double> paint_ms, pss_mib;
  for (int r = 0; r < runs; ++r) {
    while (pixel_at(d, x, y) != background) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto t0 = Clock::now();
    pid = start(program);
    bool painted = false;
    while (Clock::now() - t0 < std::chrono::seconds(20)) {
      if (pixel_at(d, x, y) == target) {
        painted = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (painted) {
      paint_ms.push_back(ms);
      std::this_thread::sleep_for(std::chrono::seconds(3));
      pss_mib.push_back(tree_pss_kib(pid) / 1024.0);
    }
    kill_tree(pid);
  }
  std::printf("%s: first paint median %.0f ms, whole-tree PSS median %.1f MiB (%zu of %d runs painted)\n",
              label.c_str(), median(paint_ms), median(pss_mib), paint_ms.size(), runs);
  XCloseDisplay(d);
  return paint_ms.empty() ? 1 : 0;
}
