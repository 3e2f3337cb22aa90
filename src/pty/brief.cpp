/*
 * Delivers a text to a terminal session only once a fresh process listing shows the main agent
 * running below that session's child. The child's pid is copied out under the registry lock, ps
 * runs with the lock released, and its output is parsed into pid, parent and command line, then
 * searched downward from that pid. Only a match leads on to the write; a failure before it returns
 * a message and writes nothing.
 */
#include "pty/brief.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/supervised.hpp"
#include "pty/pty.hpp"
#include "pty/session.hpp"

namespace qd {
namespace pty_detail {
namespace {

constexpr std::uint64_t kPsLimitSeconds = 5;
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

// The whole word must be a decimal number that fits 32 bits: "12a", "-1" and "4294967296" all give
// nothing.
std::optional<std::uint32_t> parse_u32(std::string_view w) {
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || ptr != w.data() + w.size()) return std::nullopt;
  return v;
}

// Lines without two leading numbers are dropped. Blanks between the remaining words shrink to one
// space, so "  12   1 python3   main_agent.py" yields pid 12, parent 1 and "python3
// main_agent.py".
std::vector<ProcessLine> parse_listing(std::string_view listing) {
  std::vector<ProcessLine> out;
  std::size_t start = 0;
  // Equality is allowed, so text after the last newline, even when empty, is still taken as a
  // line; an empty one has no words and adds nothing.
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
      // Skipping known pids keeps the root untested and stops a process from being added twice.
      if (!in_family(p.ppid) || in_family(p.pid)) continue;
      if (is_agent_command_line(p.command_line)) return true;
      family.push_back(p.pid);
      added = true;
    }
    if (!added) break;
  }
  return false;
}

// Through the supervisor like every program whose output the app needs: its own process group
// killed at the limit, a private temporary folder, and a non-zero exit counted as a failure.
Result<std::string> list_processes() {
  ProcessCommand command;
  command.program = "ps";
  command.args = {"-eo", "pid=,ppid=,args="};
  auto listing = run_checked(std::move(command), kPsLimitSeconds);
  if (!listing) return fail(kCannotVerify);
  return listing;
}

}  // namespace pty_detail

Result<void> send_brief_to_main_agent(SessionRegistry& sessions, std::string_view id, std::string_view data) {
  // Stays empty both for an unknown id and for a session without a child pid; either counts as
  // closed.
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
