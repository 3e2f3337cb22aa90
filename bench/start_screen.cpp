// One start of a windowed program under X: the time until its start screen is complete, and the
// whole-tree memory once it is idle.
//
//   bench_start_screen [--settle MS] [--idle MS] [--timeout MS] [--shot FILE.ppm] [--paint RRGGBB,...] [--detail]
//                      -- program args...
//
// From the exec it grabs the whole screen every 16 ms (back to back when a grab takes longer)
// and notes when a grab differs from the one before by more than a redraw's rounding
// (screen_difference.hpp). The start screen is complete at the last
// change before the screen has stayed the same for --settle ms (500); that time since exec is
// the figure, so a background colour or a half-drawn page does not count as started. --idle ms
// (3000) after that it sums Pss, and Private_Clean + Private_Dirty, from /proc/<pid>/smaps_rollup
// over the program and every process below it (its web and network processes), then ends them
// all. With --paint, the first paint is the first grab in which the page's own background colours
// (the body's and its frame's, RRGGBB each) cover a tenth of a window (kPaintPixels): a window mapped with the toolkit's blank
// background, or a browser's toolbar, is not the page yet, and the screen does not count as
// settled before it. From then on only the rows from the topmost one holding a page colour down
// count: a browser's toolbar above the page (its load progress, its buttons) is no part of the start
// screen, and the app's window has nothing above its page. Prints one line:
//   start_screen_ms=N pss_kib=N private_kib=N changes=N grabs=N late_changes=N [first_paint_ms=N]
//   changed_at=MS,MS...
// where late_changes counts changes seen (every 50 ms) while idle after the screen settled, and
// changed_at lists when each change before that was seen. --detail says on stderr, for each change
// and late change, when it came, how many pixels changed and where; with --shot it also writes
// each changed screen as FILE.ppm.N.ppm, to see which step of the start each change was.
// The screen must show nothing of another program meanwhile: the bench waits for the empty
// screen it saw at its own start before it launches. --shot writes the settled screen, to check
// by eye that what was timed is the whole start screen, and FILE.ppm.late.ppm the screen at the
// end of the idle time when it changed after settling.
#include "screen_difference.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <dirent.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using qd::bench::changed_beyond_rounding;
using qd::bench::describe;
using qd::bench::first_row_of;
using qd::bench::screen_difference;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// Grabs of the whole screen. Through shared memory where the server offers it: a plain
// XGetImage copies every frame through the socket, and the single-threaded server then answers
// the programs being timed that much later.
class Grabber {
 public:
  explicit Grabber(Display* d) : d_(d) {
    const int w = DisplayWidth(d, 0), h = DisplayHeight(d, 0);
    if (!XShmQueryExtension(d)) return;
    img_ = XShmCreateImage(d, DefaultVisual(d, 0), DefaultDepth(d, 0), ZPixmap, nullptr, &info_, w, h);
    if (!img_) return;
    info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img_->bytes_per_line) * img_->height, IPC_CREAT | 0600);
    if (info_.shmid < 0) {
      drop();
      return;
    }
    info_.shmaddr = img_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    shmctl(info_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
      drop();
      return;
    }
    info_.readOnly = False;
    if (!XShmAttach(d, &info_)) {
      drop();
      return;
    }
    XSync(d, False);
    attached_ = true;
  }
  ~Grabber() {
    if (attached_) XShmDetach(d_, &info_);
    drop();
  }
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // The screen's pixels, or empty when the grab failed.
  std::vector<char> grab() {
    if (attached_ && XShmGetImage(d_, DefaultRootWindow(d_), img_, 0, 0, AllPlanes))
      return {img_->data, img_->data + static_cast<size_t>(img_->bytes_per_line) * img_->height};
    const int w = DisplayWidth(d_, 0), h = DisplayHeight(d_, 0);
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), 0, 0, w, h, AllPlanes, ZPixmap);
    if (!img) return {};
    std::vector<char> out(img->data, img->data + static_cast<size_t>(img->bytes_per_line) * img->height);
    XDestroyImage(img);
    return out;
  }

 private:
  void drop() {
    if (img_) {
      if (info_.shmaddr && info_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info_.shmaddr);
      img_->data = nullptr;
      XDestroyImage(img_);
      img_ = nullptr;
    }
    attached_ = false;
  }
  Display* d_;
  XShmSegmentInfo info_{};
  XImage* img_ = nullptr;
  bool attached_ = false;
};

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid) out[pid] = ppid;
  }
  closedir(dir);
  return out;
}

struct Memory {
  long pss = 0;      // KiB, shared pages split among every process on the machine that maps them
  long private_ = 0;  // KiB of pages only this process maps: not moved by other programs running
};

Memory memory_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory m;
  std::string key;
  while (in >> key) {
    long value = 0;
    if (key == "Pss:" && in >> value) m.pss = value;
    else if ((key == "Private_Clean:" || key == "Private_Dirty:") && in >> value) m.private_ += value;
    std::string skip;
    std::getline(in, skip);
  }
  return m;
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

Memory tree_memory_kib(pid_t root) {
  Memory sum;
  for (pid_t p : process_tree(root)) {
    const Memory m = memory_kib(p);
    sum.pss += m.pss;
    sum.private_ += m.private_;
  }
  return sum;
}

void end_tree(pid_t root) {
  const std::set<pid_t> tree = process_tree(root);
  for (pid_t p : tree) kill(p, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    int status;
    if (waitpid(root, &status, WNOHANG) == root) break;
    std::this_thread::sleep_for(Ms(100));
  }
  for (pid_t p : tree) kill(p, SIGKILL);
  waitpid(root, nullptr, WNOHANG);
}

// A 24- or 32-bit TrueColor screen, as Xvfb's default one, as a binary PPM.
bool write_ppm(Display* d, const std::vector<char>& frame, const char* file) {
  const int w = DisplayWidth(d, 0), h = DisplayHeight(d, 0);
  if (frame.size() < static_cast<size_t>(w) * h * 4) return false;
  FILE* out = std::fopen(file, "wb");
  if (!out) return false;
  std::fprintf(out, "P6\n%d %d\n255\n", w, h);
  const size_t stride = frame.size() / h;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned char* px = reinterpret_cast<const unsigned char*>(frame.data() + y * stride + x * 4);
      const unsigned char rgb[3] = {px[2], px[1], px[0]};
      std::fwrite(rgb, 1, 3, out);
    }
  return std::fclose(out) == 0;
}

// Pixels of the page's colour that make a first paint: a tenth of a 1400x900 window, far more
// than any border, cursor or toolbar shows, and less than the page's background.
constexpr long kPaintPixels = 126000;

// Pixels of any of the 24-bit colours in a grab of a 24- or 32-bit TrueColor screen.
long pixels_of(const std::vector<char>& frame, const std::vector<unsigned>& colours) {
  const auto* px = reinterpret_cast<const unsigned char*>(frame.data());
  long n = 0;
  for (size_t i = 0; i + 3 < frame.size(); i += 4) {
    const unsigned rgb = (unsigned{px[i + 2]} << 16) | (unsigned{px[i + 1]} << 8) | px[i];
    for (unsigned c : colours)
      if (rgb == c) {
        ++n;
        break;
      }
  }
  return n;
}

long arg_ms(const char* text) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  return (end && *end == 0 && v > 0) ? v : -1;
}

}  // namespace

int main(int argc, char** argv) {
  long settle = 500, idle = 3000, timeout = 30000;
  const char* shot = nullptr;
  bool detail = false;
  std::vector<unsigned> paint;  // the page's background colours, 0xRRGGBB
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (!std::strcmp(argv[i], "--shot") && i + 1 < argc) {
      shot = argv[++i];
      continue;
    }
    if (!std::strcmp(argv[i], "--detail")) {
      detail = true;
      continue;
    }
    if (!std::strcmp(argv[i], "--paint") && i + 1 < argc) {
      std::istringstream list(argv[++i]);
      std::string one;
      while (std::getline(list, one, ',')) {
        char* end = nullptr;
        const long c = std::strtol(one.c_str(), &end, 16);
        if (one.size() != 6 || !end || *end) {
          std::fprintf(stderr, "bench_start_screen: --paint takes colours as RRGGBB[,RRGGBB...]\n");
          return 2;
        }
        paint.push_back(static_cast<unsigned>(c));
      }
      continue;
    }
    long* target = !std::strcmp(argv[i], "--settle") ? &settle
                   : !std::strcmp(argv[i], "--idle") ? &idle
                   : !std::strcmp(argv[i], "--timeout") ? &timeout
                                                         : nullptr;
    if (!target || i + 1 >= argc || (*target = arg_ms(argv[++i])) < 0) {
      std::fprintf(stderr, "bench_start_screen: bad option %s\n", argv[i]);
      return 2;
    }
  }
  if (i + 1 >= argc) {
    std::fprintf(stderr, "usage: bench_start_screen [--settle MS] [--idle MS] [--timeout MS] [--shot FILE.ppm] [--paint RRGGBB,...] -- program args...\n");
    return 2;
  }
  char** program = argv + i + 1;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "bench_start_screen: no X display\n");
    return 1;
  }
  auto screen = std::make_unique<Grabber>(d);
  auto grab = [&](Display*) { return screen->grab(); };
  const std::vector<char> empty = grab(d);
  if (empty.empty()) {
    std::fprintf(stderr, "bench_start_screen: cannot grab the screen\n");
    return 1;
  }

  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    setpgid(0, 0);
    execvp(program[0], program);
    _exit(127);
  }
  std::vector<char> last = empty;
  auto last_change = t0;
  int changes = 0, grabs = 0;
  std::string change_times;  // ms since exec of each change, to see where the time goes
  double first_paint = -1;   // ms since exec, once the page's colour showed
  int page_top = 0;          // from the first paint on, changes above the page do not count
  bool settled = false, exited = false;
  auto next = t0;
  while (Clock::now() - t0 < Ms(timeout)) {
    std::this_thread::sleep_until(next);
    next = Clock::now() + Ms(16);
    std::vector<char> frame = grab(d);
    const auto at = Clock::now();
    ++grabs;
    if (!frame.empty() && changed_beyond_rounding(last, frame, DisplayHeight(d, 0), page_top)) {
      if (detail) {
        std::fprintf(stderr, "change %lld ms %s\n", static_cast<long long>(std::chrono::duration_cast<Ms>(at - t0).count()),
                     describe(screen_difference(last, frame, DisplayHeight(d, 0))).c_str());
        if (shot) write_ppm(d, frame, (std::string(shot) + "." + std::to_string(changes + 1) + ".ppm").c_str());
      }
      if (!paint.empty() && first_paint < 0 && pixels_of(frame, paint) >= kPaintPixels) {
        first_paint = std::chrono::duration<double, std::milli>(at - t0).count();
        page_top = std::max(0, first_row_of(frame, DisplayHeight(d, 0), paint));
      }
      last = std::move(frame);
      last_change = at;
      ++changes;
      change_times += (change_times.empty() ? "" : ",") +
                      std::to_string(std::chrono::duration_cast<Ms>(at - t0).count());
    } else if (changes > 0 && at - last_change >= Ms(settle) && (paint.empty() || first_paint >= 0)) {
      // With --paint, a window still blank for the settle time has not started: under load the
      // page can take longer than that to paint.
      settled = true;
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      exited = true;
      break;
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(last_change - t0).count();
  Memory mem;
  if (settled && shot && !write_ppm(d, last, shot)) std::fprintf(stderr, "bench_start_screen: cannot write %s\n", shot);
  int late = 0;  // changes after the screen settled, a sign that --settle is too short
  if (settled) {
    const auto until = last_change + Ms(idle);
    while (Clock::now() < until) {
      std::this_thread::sleep_for(Ms(50));
      std::vector<char> frame = grab(d);
      if (!frame.empty() && changed_beyond_rounding(last, frame, DisplayHeight(d, 0), page_top)) {
        if (detail)
          std::fprintf(stderr, "late change %lld ms %s\n",
                       static_cast<long long>(std::chrono::duration_cast<Ms>(Clock::now() - t0).count()),
                       describe(screen_difference(last, frame, DisplayHeight(d, 0))).c_str());
        last = std::move(frame);
        ++late;
      }
    }
    mem = tree_memory_kib(pid);
    if (late && shot && !write_ppm(d, last, (std::string(shot) + ".late.ppm").c_str()))
      std::fprintf(stderr, "bench_start_screen: cannot write %s.late.ppm\n", shot);
  }
  if (!exited) end_tree(pid);
  // Wait for the window to go, so the next start begins on the same empty screen.
  for (int w = 0; w < 200 && grab(d) != empty; ++w) std::this_thread::sleep_for(Ms(50));
  screen.reset();
  XCloseDisplay(d);
  if (!settled) {
    std::fprintf(stderr, "bench_start_screen: %s %s (%d changes, %d grabs)\n", program[0],
                 exited ? "ended before its screen settled" : "never settled", changes, grabs);
    return 1;
  }
  std::string painted;
  if (!paint.empty()) painted = first_paint < 0 ? " first_paint_ms=none" : " first_paint_ms=" + std::to_string(std::lround(first_paint));
  std::printf("start_screen_ms=%.0f pss_kib=%ld private_kib=%ld changes=%d grabs=%d late_changes=%d%s changed_at=%s\n", ms,
              mem.pss, mem.private_, changes, grabs, late, painted.c_str(), change_times.c_str());
  return 0;
}
