// Wall time and peak memory of read_workspace_file on a 64 MiB text file, through the real
// dispatcher with a task pool: body, CommandValue (the JSON text) and the Reply the bridge gets.
// The bridge's envelope and the JavaScriptCore string come after this and are not counted.
//
//   bench_read_file_memory [runs, default 5]
//
// Prints, per run, the wall time from the call to its answer and the rise of the peak resident
// set over the resident set just before the call, as a multiple of the file's size; then the
// median time, the largest rise, and how fast a file over the limit and a 3 GiB sparse file are
// refused.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/task_pool.hpp"
#include "support/headless_host.hpp"
#include "workspace/commands.hpp"
#include "workspace/file_access.hpp"
#include "workspace/workspace_store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.starts_with(prefix)) return std::atol(line.c_str() + prefix.size());
  return -1;
}

// Lets VmHWM start again from the current resident set.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Source-like text with quotes, backslashes, tabs and some non-ASCII letters, so the JSON text
// is a little longer than the file, as it is for real code.
void make_text_file(const fs::path& p, std::uint64_t size) {
  const std::string line =
      "  const label = \"caf\xC3\xA9 \\u00e9 \xE2\x86\x92 value\";\tif (x) { return a\\b; } // 0123456789 abcdef\n";
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += line;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  for (std::uint64_t left = size; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    // Never end inside a multi-byte character.
    while (n < chunk.size() && n > 0 && (static_cast<unsigned char>(chunk[n]) & 0xC0) == 0x80) --n;
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// The read emits nothing; the host is there because every call carries one.
using qd::test::QuietHost;

struct Answer {
  qd::Reply reply;
  double seconds = 0;
};

Answer call(qd::Dispatcher& d, qd::CallContext ctx, const fs::path& root, const std::string& rel) {
  auto done = std::make_shared<std::promise<qd::Reply>>();
  auto future = done->get_future();
  const auto start = Clock::now();
  d.invoke("read_workspace_file", qd::json{{"workspaceRoot", root.string()}, {"relativePath", rel}}, ctx,
           [done](qd::Reply r) { done->set_value(std::move(r)); });
  qd::Reply r = future.get();
  return {std::move(r), std::chrono::duration<double>(Clock::now() - start).count()};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char tmpl[] = "/tmp/qd-read-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root(tmpl);
  const std::uint64_t size = qd::workspace_file_max_bytes;
  make_text_file(root / "big.txt", size);
  {
    std::ofstream(root / "over.txt", std::ios::binary) << std::string(size + 1, 'a');
  }
  {
    int fd = ::open((root / "sparse.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(3ull << 30)) != 0) return 1;
    ::close(fd);
  }

  qd::TaskPool pool;
  qd::Dispatcher dispatcher(&pool);
  qd::register_workspace_commands(dispatcher);
  qd::AppState state;
  state.workspaces = std::make_shared<qd::WorkspaceStore>();
  QuietHost host;
  qd::CallContext ctx;
  ctx.app = &host;
  ctx.state = &state;
  ctx.window_label = "main";
  ctx.page_url = "drelvaunt://localhost/index.html";

  std::printf("file: %.1f MiB of text\n", static_cast<double>(size) / (1 << 20));
  std::vector<double> times;
  double worst = 0;
  for (int i = 0; i < runs; ++i) {
    const long before = status_kib("VmRSS");
    reset_peak();
    Answer a = call(dispatcher, ctx, root, "big.txt");
    const long peak = status_kib("VmHWM");
    if (!a.reply.ok) {
      std::printf("read failed: %s\n", a.reply.message.c_str());
      return 1;
    }
    const double rise = static_cast<double>(peak - before) * 1024 / static_cast<double>(size);
    std::printf("run %d: %.3f s, peak RSS %.1f MiB over %.1f MiB before (%.2fx the file), reply %.1f MiB\n", i + 1,
                a.seconds, static_cast<double>(peak) / 1024, static_cast<double>(before) / 1024, rise,
                static_cast<double>(a.reply.json_text.size()) / (1 << 20));
    times.push_back(a.seconds);
    worst = std::max(worst, rise);
  }
  std::sort(times.begin(), times.end());
  std::printf("median %.3f s, largest peak rise %.2fx the file\n", times[times.size() / 2], worst);

  for (const char* rel : {"over.txt", "sparse.log"}) {
    const long before = status_kib("VmRSS");
    reset_peak();
    Answer a = call(dispatcher, ctx, root, rel);
    const long peak = status_kib("VmHWM");
    std::printf("%s: %s in %.4f s, peak rise %.1f MiB: %s\n", rel, a.reply.ok ? "read" : "refused", a.seconds,
                static_cast<double>(peak - before) / 1024, a.reply.ok ? "" : a.reply.message.c_str());
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
