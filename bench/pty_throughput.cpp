// Terminal output throughput: a child writes ~200 MB through a terminal session, counted as it
// leaves in "pty-output" events (acknowledged from a separate thread, as the page's main loop
// would), against a plain loop reading the same child through a bare pseudo-terminal.
//
//   bench_pty_throughput [megabytes, default 200] [runs, default 3]
//
// Prints the median rate of each and their ratio. Both count the bytes the terminal hands out
// (the line discipline turns each "\n" into "\r\n" in both cases).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.hpp"
#include "core/host.hpp"
#include "pty/child_process.hpp"
#include "pty/pty.hpp"
#include "measure.hpp"
#include "support/headless_host.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using qd::bench::median;
using qd::bench::seconds_since;

// Lines of ordinary terminal width; output made only of short lines is bound by the line
// discipline's newline handling instead (about 7 MB/s here for `yes`, bare or not).
std::string child_script(long bytes) {
  return "yes 'the quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmnopqrstuvwxyz' | head -c " +
         std::to_string(bytes);
}


// Counts output bytes; acknowledges each event from its own thread right after receiving it.
class CountingHost : public qd::test::HeadlessHost {
 public:
  CountingHost() : acker_([this] { ack_loop(); }) {}
  ~CountingHost() override {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    acker_.join();
  }
  void emit(std::string_view event, nlohmann::json, std::optional<std::string>) override {
    if (event == "pty-exit") {
      std::lock_guard l(m_);
      exited_ = true;
      cv_.notify_all();
    }
  }
  void emit_with_ack(std::string_view, nlohmann::json payload, std::optional<std::string>,
                     std::function<void()> delivered) override {
    std::lock_guard l(m_);
    bytes_ += payload["data"].get_ref<const std::string&>().size();
    ++events_;
    acks_.push_back(std::move(delivered));
    cv_.notify_all();
  }

  void wait_exit() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return exited_; });
  }
  void reset() {
    std::lock_guard l(m_);
    bytes_ = events_ = 0;
    exited_ = false;
  }
  std::size_t bytes() {
    std::lock_guard l(m_);
    return bytes_;
  }
  std::size_t events() {
    std::lock_guard l(m_);
    return events_;
  }

 private:
  void ack_loop() {
    std::unique_lock l(m_);
    while (true) {
      cv_.wait(l, [&] { return stop_ || !acks_.empty(); });
      if (acks_.empty()) return;
      auto f = std::move(acks_.front());
      acks_.pop_front();
      l.unlock();
      f();
      l.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> acks_;
  std::size_t bytes_ = 0, events_ = 0;
  bool exited_ = false, stop_ = false;
  std::thread acker_;
};

double session_rate(CountingHost& host, long bytes, std::size_t* out_events) {
  qd::AppState state;
  state.sessions = std::make_shared<qd::SessionRegistry>();
  host.reset();
  qd::PtySpawnOptions o;
  o.shell = "/bin/sh";
  o.args = {"-c", child_script(bytes)};
  o.cols = 120;
  o.rows = 40;
  const auto start = Clock::now();
  auto id = qd::pty_spawn(host, state, o, {});
  if (!id) {
    std::fprintf(stderr, "spawn failed: %s\n", id.error().c_str());
    std::exit(1);
  }
  host.wait_exit();
  const double secs = seconds_since(start);
  *out_events = host.events();
  const double rate = static_cast<double>(host.bytes()) / secs / 1e6;
  qd::kill_all_sessions(state);
  return rate;
}

double bare_rate(long bytes) {
  using qd::UniqueFd;
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ::grantpt(master.get());
  ::unlockpt(master.get());
  char name[128];
  ::ptsname_r(master.get(), name, sizeof name);
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  winsize ws{40, 120, 0, 0};
  ::ioctl(master.get(), TIOCSWINSZ, &ws);
  qd::pty_detail::ChildLaunch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", child_script(bytes)};
  for (char** e = environ; *e; ++e) launch.env.emplace_back(*e);
  launch.stdin_fd = launch.stdout_fd = launch.stderr_fd = slave.get();
  launch.group = qd::pty_detail::ChildGroup::SessionWithTerminal;
  const auto start = Clock::now();
  auto child = qd::pty_detail::ChildProcess::start(launch);
  if (!child) {
    std::fprintf(stderr, "spawn failed: %s\n", child.error().c_str());
    std::exit(1);
  }
  slave.reset();
  std::vector<char> buf(65536);
  std::size_t total = 0;
  while (true) {
    ssize_t n = ::read(master.get(), buf.data(), buf.size());
    if (n > 0) total += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else break;  // EIO once the child side is closed
  }
  const double secs = seconds_since(start);
  (*child)->wait_ended(std::chrono::milliseconds(-1));
  (*child)->reap();
  return static_cast<double>(total) / secs / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 200;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const long bytes = megabytes * 1000 * 1000;
  CountingHost host;
  std::vector<double> bare, session;
  std::size_t events = 0;
  for (int i = 0; i < runs; ++i) {
    bare.push_back(bare_rate(bytes));
    session.push_back(session_rate(host, bytes, &events));
    std::printf("run %d: bare %.1f MB/s, session %.1f MB/s (%zu events)\n", i + 1, bare.back(), session.back(),
                events);
  }
  const double b = median(bare), s = median(session);
  std::printf("median over %d runs of %ld MB: bare pty %.1f MB/s, session to events %.1f MB/s (%.0f%%)\n", runs,
              megabytes, b, s, 100.0 * s / b);
  return 0;
}
