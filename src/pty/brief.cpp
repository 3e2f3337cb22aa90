#include "pty/brief.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "pty/child_process.hpp"
#include "pty/pty.hpp"
#include "pty/session.hpp"

extern char** environ;

namespace qd {
namespace pty_detail {
namespace {

constexpr auto kPsLimit = std::chrono::seconds(5);
// A process listing is a few hundred KiB at most; anything far beyond is not one.
constexpr std::size_t kMaxListing = 32 * 1024 * 1024;
constexpr int kMaxPasses = 16;
constexpr const char* kCannotVerify = "Could not verify the running Main Agent; no brief was sent";

struct ProcessLine {
  std::uint32_t pid;
  std::uint32_t ppid;
  std::string command_line;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view w) {
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || ptr != w.data() + w.size()) return std::nullopt;
  return v;
}

std::vector<ProcessLine> parse_listing(std::string_view listing) {
  std::vector<ProcessLine> out;
  std::size_t start = 0;
  while (start <= listing.size()) {
    std::size_t nl = listing.find('\n', start);
    std::string_view line = listing.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto w = words(line);
    if (w.size() >= 2) {
      auto pid = parse_u32(w[0]);
      auto ppid = parse_u32(w[1]);
      if (pid && ppid) {
        std::string command_line;
        for (std::size_t i = 2; i < w.size(); ++i) {
          if (i > 2) command_line += ' ';
          command_line.append(w[i]);
        }
        out.push_back({*pid, *ppid, std::move(command_line)});
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

bool is_agent_command_line(std::string_view c) {
  auto has = [c](std::string_view s) { return c.find(s) != std::string_view::npos; };
  return has("main_agent.py") || (has("quelmaris") && (has("agent") || has("v4")));
}

bool agent_runs_under(std::string_view listing, std::uint32_t root) {
  const std::vector<ProcessLine> lines = parse_listing(listing);
  std::vector<std::uint32_t> family{root};
  auto in_family = [&](std::uint32_t pid) { return std::find(family.begin(), family.end(), pid) != family.end(); };
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    bool added = false;
    for (const ProcessLine& p : lines) {
      if (!in_family(p.ppid) || in_family(p.pid)) continue;
      if (is_agent_command_line(p.command_line)) return true;
      family.push_back(p.pid);
      added = true;
    }
    if (!added) break;
  }
  return false;
}

Result<std::string> list_processes() {
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) < 0) return fail(kCannotVerify);
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return fail(kCannotVerify);

  ChildSpec child_spec;
  child_spec.program = "ps";
  child_spec.args = {"-eo", "pid=,ppid=,args="};
  for (char** e = environ; e && *e; ++e) child_spec.env.emplace_back(*e);
  child_spec.stdin_fd = null_fd.get();
  child_spec.stdout_fd = out_write.get();
  child_spec.stderr_fd = null_fd.get();
  child_spec.group = ChildGroup::OwnGroup;
  auto child = ChildProcess::start(child_spec);
  out_write.reset();
  if (!child) return fail(kCannotVerify);

  const auto deadline = std::chrono::steady_clock::now() + kPsLimit;
  auto left_ms = [&] {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  auto give_up = [&] {
    (*child)->signal_group(SIGKILL);
    (*child)->wait_ended(std::chrono::milliseconds(-1));
    (*child)->reap();
    return fail(kCannotVerify);
  };

  std::string listing;
  char buf[65536];
  while (true) {
    pollfd p{out_read.get(), POLLIN, 0};
    int r = ::poll(&p, 1, left_ms());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return give_up();
    ssize_t n = ::read(out_read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up();
    if (n == 0) break;
    listing.append(buf, static_cast<std::size_t>(n));
    if (listing.size() > kMaxListing) return give_up();
  }
  if (!(*child)->wait_ended(std::chrono::milliseconds(left_ms()))) return give_up();
  if ((*child)->reap() != 0) return fail(kCannotVerify);
  return listing;
}

}  // namespace pty_detail

Result<void> send_brief_to_main_agent(SessionRegistry& sessions, std::string_view id, std::string_view data) {
  std::optional<std::uint32_t> root;
  {
    std::lock_guard lock(sessions.mutex);
    auto it = sessions.sessions.find(std::string(id));
    if (it != sessions.sessions.end()) root = it->second->child_pid;
  }
  if (!root) return fail("The Main Agent terminal is closed");
  TRY(std::string listing, pty_detail::list_processes());
  if (!pty_detail::agent_runs_under(listing, *root))
    return fail("The Main Agent is not running. Start it successfully before sending a creative brief");
  return pty_detail::write_to_session(sessions, id, data);
}

Result<void> pty_write_agent(AppState& state, const PtyWritePayload& payload) {
  if (!state.sessions) return fail("The Main Agent terminal is closed");
  return send_brief_to_main_agent(*state.sessions, payload.id, payload.data);
}

}  // namespace qd
