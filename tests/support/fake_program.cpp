/*
 * Installs a script under a chosen name and talks to it through files in a sibling folder named
 * after the program plus ".fake". The setters write one small file per key and behaviour there,
 * and calls() reads back the numbered records of past runs. No state is kept in memory beyond the
 * path, so results reflect what is on disk at the time of the call. A separate check scans /proc
 * to tell whether a process group has ended.
 */
#include "support/fake_program.hpp"
#include "support/files.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qd::test {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives 0 when the file is missing, empty or does not start with a number, which is how a run
// without an end time gets end_ns = 0.
std::int64_t number_in(const fs::path& p) {
  std::string text = slurp(p);
  std::int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

}  // namespace

fs::path fake_program_script() { return tests_dir() / "support" / "fake_program.sh"; }

FakeProgram::FakeProgram(const fs::path& dir, const std::string& name) : path_(dir / name) {
  fs::create_directories(dir);
  fs::copy_file(fake_program_script(), path_, fs::copy_options::overwrite_existing);
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(path_.string() + ".fake");
}

FakeProgram FakeProgram::agent(const fs::path& dir, std::string_view version) {
  FakeProgram p(dir, "quelmaris");
  p.out("--version", "quelmaris " + std::string(version) + "\n");
  return p;
}

// The file name joins key and suffix: out("--version", ...) on a program "tool" writes
// tool.fake/--version.out. Setting the same pair again replaces the earlier text. A file that
// cannot be opened throws, so a test does not go on with a program that lacks its set-up.
void FakeProgram::put(std::string_view key, std::string_view suffix, std::string_view text) {
  const fs::path file = path_.string() + ".fake/" + std::string(key) + "." + std::string(suffix);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot configure fake program at " + file.string());
}

FakeProgram& FakeProgram::out(std::string_view key, std::string_view text) {
  put(key, "out", text);
  return *this;
}
FakeProgram& FakeProgram::err(std::string_view key, std::string_view text) {
  put(key, "err", text);
  return *this;
}
FakeProgram& FakeProgram::exit_status(std::string_view key, int status) {
  put(key, "exit", std::to_string(status));
  return *this;
}
FakeProgram& FakeProgram::delay(std::string_view key, std::string_view seconds) {
  put(key, "delay", seconds);
  return *this;
}
FakeProgram& FakeProgram::read_stdin(std::string_view key, std::string_view mode) {
  put(key, "stdin", mode);
  return *this;
}
FakeProgram& FakeProgram::run(std::string_view key, std::string_view shell_code) {
  put(key, "run", shell_code);
  return *this;
}

std::size_t FakeProgram::call_count() const {
  const fs::path calls = path_.string() + ".fake/calls";
  std::error_code ec;
  std::size_t n = 0;
  // With no calls folder the iterator reports an error through ec, and the count stays 0.
  for (auto it = fs::directory_iterator(calls, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

std::vector<FakeProgram::Call> FakeProgram::calls() const {
  std::vector<Call> out;
  const fs::path calls = path_.string() + ".fake/calls";
  // Records are numbered from 1 and read until the first number without a folder. A run still in
  // progress can be included, with whatever it has written so far.
  for (std::size_t n = 1;; ++n) {
    const fs::path rec = calls / std::to_string(n);
    if (!fs::is_directory(rec)) break;
    Call c;
    const std::string argv = slurp(rec / "argv");
    std::size_t start = 0;
    // Each argument ends in a NUL, so empty ones and those with spaces or newlines survive:
    // "a\0\0b c\0" gives "a", "" and "b c". A tail without its NUL is dropped.
    while (start < argv.size()) {
      const auto nul = argv.find('\0', start);
      if (nul == std::string::npos) break;
      c.argv.push_back(argv.substr(start, nul - start));
      start = nul + 1;
    }
    c.cwd = slurp(rec / "pwd");
    if (!c.cwd.empty() && c.cwd.back() == '\n') c.cwd.pop_back();
    c.stdin_bytes = slurp(rec / "stdin");
    std::istringstream env(slurp(rec / "env"));
    for (std::string line; std::getline(env, line);) {
      // Split at the first '=', so a value may contain more of them: "A=b=c" gives A the value
      // "b=c".
      const auto eq = line.find('=');
      if (eq != std::string::npos) c.env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    c.pid = static_cast<pid_t>(number_in(rec / "pid"));
    c.start_ns = number_in(rec / "start");
    c.end_ns = number_in(rec / "end");
    out.push_back(std::move(c));
  }
  return out;
}

bool process_group_gone(pid_t pgid) {
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string stat = slurp(it->path() / "stat");
    // The program name stands in parentheses and may itself contain ") ", so the last one is
    // sought: "42 (a) b) S 1 42" leaves "S 1 42". Entries that are not processes, and processes
    // that ended meanwhile, give no match and are skipped.
    const auto close = stat.rfind(") ");
    if (close == std::string::npos) continue;
    // After ") ": state, ppid, pgrp.
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    if (!(fields >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != "Z" && state != "X") return false;
  }
  return true;
}

}  // namespace qd::test
