// The replay driver for g++, which has no libFuzzer. The process given on the command line is the
// supervisor: it starts one worker (this program again, with --worker) that replays the seeds and
// then mutates them until the time is up, and watches it. Whatever ends the worker badly (a
// sanitizer report, an escaped exception, a fault the target found, a hang, too much memory) ends
// the run non-zero, with the input that did it printed as an escaped line and saved in the crash
// folder. The worker runs in a world of its own (see front_door.cpp), so the supervisor is the one
// that can still write the crash file.
//
//   fuzz_front_door [--seconds N] [--seed N] [--runs N] [--seeds DIR]... [--crash-dir DIR]
//                   [--max-len BYTES] [--timeout S] [--rss-limit-mb N] [FILE...]
// With FILEs, only those are run (a crash file replays this way), unless --seconds is given too.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "front_door.hpp"
#include "mutator.hpp"

namespace fs = std::filesystem;

#ifndef QD_FUZZ_LSAN_SUPPRESSIONS
#define QD_FUZZ_LSAN_SUPPRESSIONS ""
#endif

// Sanitizer settings both processes start with; the environment's own options come after these
// and win.
extern "C" const char* __asan_default_options() {
  return "handle_abort=1:allocator_may_return_null=0:max_allocation_size_mb=2048:detect_stack_use_after_return=0:"
         "print_summary=1";
}
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

// ---------------------------------------------------------------------------------------------
// Coverage: the code under test is built with -fsanitize-coverage=trace-pc, which calls this at
// every basic block. Edges are hashed from positions relative to the program's start, so the map
// is the same from run to run whatever address the program was loaded at. Calls from outside the
// program's own code (some shared libraries reach it too) are not counted: their addresses move
// from run to run, and a seed would then grow a different corpus each time.

extern "C" char __executable_start;
extern "C" char __etext;

//
// Other threads (the task pool's) count only while the input's call is open: from the input's
// start to the moment its call is answered. After that they clean up, at a time that varies, and
// which thread took a task varies too, so each thread starts its edges afresh with every input.
namespace {
constexpr std::size_t kMapSize = 1 << 16;
std::uint8_t g_hits[kMapSize];
std::atomic<bool> g_call_open{false};
std::atomic<std::uint64_t> g_epoch{0};
thread_local bool g_is_input_thread = false;
thread_local std::uint64_t g_thread_epoch = 0;
thread_local std::uintptr_t g_previous = 0;
}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
                  reinterpret_cast<std::uintptr_t>(&__executable_start);
  if (pc >= static_cast<std::uintptr_t>(&__etext - &__executable_start)) return;
  if (!g_is_input_thread && !g_call_open.load(std::memory_order_relaxed)) return;
  if (const auto epoch = g_epoch.load(std::memory_order_relaxed); epoch != g_thread_epoch) {
    g_thread_epoch = epoch;
    g_previous = 0;
  }
  const std::uintptr_t here = (pc * 0x9E3779B97F4A7C15ull) >> 48;
  std::uint8_t& slot = g_hits[(here ^ g_previous) & (kMapSize - 1)];
  if (slot != 255) ++slot;
  g_previous = here >> 1;
}

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  double seconds = 60;
  bool seconds_given = false;
  std::uint64_t seed = 0;
  bool seed_given = false;
  std::uint64_t runs = 0;
  std::vector<std::string> seed_dirs;
  std::vector<std::string> files;
  std::string crash_dir = "fuzz-crashes";
  std::size_t max_len = 1 << 20;
  double timeout = 25;
  std::size_t rss_limit_mb = 2048;
  bool worker = false;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "fuzz_front_door: %s\nusage: fuzz_front_door [--seconds N] [--seed N] [--runs N] [--seeds DIR]... "
               "[--crash-dir DIR] [--max-len BYTES] [--timeout S] [--rss-limit-mb N] [FILE...]\n",
               why);
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    try {
      if (a == "--seconds") o.seconds = std::stod(value()), o.seconds_given = true;
      else if (a == "--seed") o.seed = std::stoull(value()), o.seed_given = true;
      else if (a == "--runs") o.runs = std::stoull(value());
      else if (a == "--seeds") o.seed_dirs.push_back(value());
      else if (a == "--crash-dir") o.crash_dir = value();
      else if (a == "--max-len") o.max_len = std::stoull(value());
      else if (a == "--timeout") o.timeout = std::stod(value());
      else if (a == "--rss-limit-mb") o.rss_limit_mb = std::stoull(value());
      else if (a == "--worker") o.worker = true;
      else if (a.starts_with("--")) usage(("unknown option " + a).c_str());
      else o.files.push_back(a);
    } catch (const std::exception&) {
      usage(("bad value for " + a).c_str());
    }
  }
  if (o.max_len < 64) usage("--max-len is too small");
  return o;
}

// What the worker shares with the supervisor: the input it is running and since when.
enum SlotState : int { Idle = 0, Running = 1, FaultInput = 2 };

struct Shared {
  std::atomic<int> state;
  std::atomic<std::int64_t> started_ms;
  std::atomic<std::uint64_t> serial;
  std::uint32_t size;
  char origin[512];
  // followed by max_len bytes of input
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

Shared* map_shared(int fd, std::size_t max_len) {
  void* p = ::mmap(nullptr, sizeof(Shared) + max_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    std::perror("mmap");
    std::exit(2);
  }
  return static_cast<Shared*>(p);
}

void put_input(Shared& s, std::string_view input, const std::string& origin, SlotState state) {
  const std::size_t n = std::min<std::size_t>(input.size(), std::numeric_limits<std::uint32_t>::max());
  std::memcpy(s.data(), input.data(), n);
  s.size = static_cast<std::uint32_t>(n);
  std::snprintf(s.origin, sizeof s.origin, "%s", origin.c_str());
  s.started_ms.store(now_ms());
  s.serial.fetch_add(1);
  s.state.store(state);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---------------------------------------------------------------------------------------------
// Worker

struct Coverage {
  std::uint8_t seen[kMapSize] = {};
  std::size_t edges = 0;

  static std::uint8_t bucket(std::uint8_t hits) {
    if (hits == 0) return 0;
    if (hits <= 3) return static_cast<std::uint8_t>(1u << (hits - 1));
    if (hits <= 7) return 8;
    if (hits <= 15) return 16;
    if (hits <= 31) return 32;
    if (hits <= 127) return 64;
    return 128;
  }

  // Whether the last input reached an edge, or an edge as many times, as no input before.
  bool take() {
    bool fresh = false;
    for (std::size_t i = 0; i < kMapSize; ++i) {
      if (!g_hits[i]) continue;
      const std::uint8_t b = bucket(g_hits[i]);
      if (!seen[i]) ++edges;
      if ((seen[i] | b) != seen[i]) {
        seen[i] |= b;
        fresh = true;
      }
    }
    std::memset(g_hits, 0, sizeof g_hits);
    return fresh;
  }
};

void run_one(Shared& shared, const std::string& input, const std::string& origin) {
  put_input(shared, input, origin, Running);
  g_epoch.fetch_add(1, std::memory_order_relaxed);
  g_previous = 0;
  g_call_open.store(true);
  try {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "\nfuzz fault: an exception escaped: %s\n", e.what());
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "\nfuzz fault: an exception of unknown type escaped\n");
    std::abort();
  }
  g_call_open.store(false);
  shared.state.store(Idle);
}

int worker_main(const Options& o) {
  const char* fd_text = std::getenv("QD_FUZZ_SHARED_FD");
  if (!fd_text) usage("--worker is started by the driver itself");
  Shared* shared = map_shared(std::atoi(fd_text), o.max_len);

  // Seeds and files are read before the target closes the world off.
  struct Entry {
    std::string origin;
    std::string input;
  };
  std::vector<Entry> seeds;
  auto add_file = [&](const fs::path& p) {
    std::string text = read_file(p);
    if (text.size() > o.max_len) {
      std::fprintf(stderr, "fuzz: %s is longer than --max-len; left out\n", p.c_str());
      return;
    }
    seeds.push_back({p.string(), std::move(text)});
  };
  for (const auto& dir : o.seed_dirs) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.is_regular_file()) files.push_back(e.path());
    if (ec) std::fprintf(stderr, "fuzz: cannot read %s: %s\n", dir.c_str(), ec.message().c_str());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) add_file(f);
  }
  for (const auto& f : o.files) add_file(f);

  int argc = 1;
  char name[] = "fuzz_front_door";
  char* args[] = {name, nullptr};
  char** argv = args;
  LLVMFuzzerInitialize(&argc, &argv);
  g_is_input_thread = true;
  qd::fuzz::set_answer_hook(+[] { g_call_open.store(false); });
  qd::fuzz::set_failure_hook([shared](std::string_view input) {
    put_input(*shared, input, "the input whose call misbehaved", FaultInput);
  });

  const auto start = Clock::now();
  Coverage coverage;
  std::memset(g_hits, 0, sizeof g_hits);
  std::vector<std::string> corpus;
  std::size_t corpus_bytes = 0;
  for (const auto& s : seeds) {
    run_one(*shared, s.input, "seed " + s.origin);
    coverage.take();
    corpus.push_back(s.input);
    corpus_bytes += s.input.size();
  }
  const std::size_t seed_count = corpus.size();

  const bool mutate = !corpus.empty() && (o.files.empty() || o.seconds_given) && o.seconds > 0;
  std::uint64_t mutants = 0;
  if (mutate) {
    const auto& vocab = qd::fuzz::vocabulary();
    qd::fuzz::Mutator mutator(o.seed, vocab.headers, vocab.strings, o.max_len);
    for (const auto& s : corpus) mutator.learn(s);
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    constexpr std::size_t kCorpusBytes = 64u << 20;
    constexpr std::size_t kCorpusEntries = 20000;
    while (Clock::now() < deadline && (o.runs == 0 || mutants < o.runs)) {
      const std::size_t parent = mutator.below(corpus.size());
      std::string input = mutator.mutate(corpus[parent], corpus);
      ++mutants;
      run_one(*shared, input, "mutant " + std::to_string(mutants) + " (seed " + std::to_string(o.seed) + ")");
      if (!coverage.take()) continue;
      mutator.learn(input);
      if (corpus.size() < kCorpusEntries && corpus_bytes + input.size() <= kCorpusBytes) {
        corpus_bytes += input.size();
        corpus.push_back(std::move(input));
      } else if (corpus.size() > seed_count) {
        // Full: a found input takes the place of another found one; seeds stay.
        std::string& old = corpus[seed_count + mutator.below(corpus.size() - seed_count)];
        if (corpus_bytes - old.size() + input.size() <= kCorpusBytes) {
          corpus_bytes = corpus_bytes - old.size() + input.size();
          old = std::move(input);
        }
      }
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::string summary = qd::fuzz::finish();
  std::printf("fuzz: seed %llu: %zu seeds and %llu mutants in %.1f s (%.0f inputs/s); corpus %zu; edges %zu\n%s\n",
              static_cast<unsigned long long>(o.seed), seed_count, static_cast<unsigned long long>(mutants), took,
              took > 0 ? static_cast<double>(seed_count + mutants) / took : 0.0, corpus.size(), coverage.edges,
              summary.c_str());
  std::fflush(stdout);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Supervisor

std::size_t rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) >> 20;
}

std::string fnv_hex(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

int report(const Options& o, Shared& shared, const std::string& what, const char* program) {
  std::fprintf(stderr, "\nfuzz: FAILED: %s\n", what.c_str());
  if (shared.state.load() == Idle) {
    std::fprintf(stderr, "fuzz: it happened outside any input (at start-up or exit)\n");
    return 1;
  }
  std::string input(shared.data(), shared.size);
  // Long inputs are shown in part; the crash file holds all of it.
  constexpr std::size_t kShown = 4096;
  std::string shown = qd::fuzz::escaped(std::string_view(input).substr(0, kShown));
  std::fprintf(stderr, "fuzz: the input (%s, %zu bytes), escaped:\n\"%s\"%s\n", shared.origin, input.size(), shown.c_str(),
               input.size() > kShown ? " ... (cut here)" : "");
  std::error_code ec;
  fs::create_directories(o.crash_dir, ec);
  const fs::path file = fs::path(o.crash_dir) / ("crash-" + fnv_hex(input));
  std::ofstream(file, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  std::fprintf(stderr, "fuzz: saved as %s; replay with: %s %s\n", file.c_str(), program, file.c_str());
  return 1;
}

int supervise(Options o, int argc, char** argv) {
  if (!o.seed_given) o.seed = std::random_device{}() ^ static_cast<std::uint64_t>(now_ms());
  std::printf("fuzz: seed %llu (replay this run with --seed %llu)\n", static_cast<unsigned long long>(o.seed),
              static_cast<unsigned long long>(o.seed));
  std::fflush(stdout);

  std::string tmpl = (fs::temp_directory_path() / "qd-fuzz-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path sandbox = tmpl;
  const int fd = ::memfd_create("qd-fuzz-input", 0);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(sizeof(Shared) + o.max_len)) != 0) {
    std::perror("memfd");
    return 2;
  }
  Shared* shared = map_shared(fd, o.max_len);

  std::vector<std::string> args(argv, argv + argc);
  args.push_back("--worker");
  args.push_back("--seed");
  args.push_back(std::to_string(o.seed));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return 2;
  }
  if (pid == 0) {
    // The worker goes when the supervisor does, however the supervisor ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::setenv("QD_FUZZ_SANDBOX", sandbox.c_str(), 1);
    ::setenv("QD_FUZZ_SHARED_FD", std::to_string(fd).c_str(), 1);
    if (!std::getenv("LSAN_OPTIONS") && *QD_FUZZ_LSAN_SUPPRESSIONS)
      ::setenv("LSAN_OPTIONS", (std::string("suppressions=") + QD_FUZZ_LSAN_SUPPRESSIONS + ":print_suppressions=0").c_str(), 1);
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    ::execv("/proc/self/exe", cargs.data());
    std::perror("execv");
    ::_exit(127);
  }

  const auto hard_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(o.seconds + 600));
  int status = 0;
  std::string what;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    std::string stop;
    const int state = shared->state.load();
    if (state == Running && now_ms() - shared->started_ms.load() > static_cast<std::int64_t>(o.timeout * 1000))
      stop = "an input ran longer than " + std::to_string(static_cast<int>(o.timeout)) + " s";
    else if (const std::size_t mb = rss_mb(pid); mb > o.rss_limit_mb)
      stop = "the worker used " + std::to_string(mb) + " MiB, more than the " + std::to_string(o.rss_limit_mb) + " MiB limit";
    else if (Clock::now() > hard_end)
      stop = "the run did not end in time";
    if (!stop.empty()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      what = stop;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::error_code ec;
  fs::remove_all(sandbox, ec);

  if (what.empty()) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    what = WIFEXITED(status) ? "the worker exited with status " + std::to_string(WEXITSTATUS(status))
                             : std::string("the worker was ended by signal ") + ::strsignal(WTERMSIG(status));
  }
  return report(o, *shared, what, argv[0]);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse_options(argc, argv);
  if (o.worker) return worker_main(o);
  return supervise(std::move(o), argc, argv);
}
