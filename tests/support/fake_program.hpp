#pragma once
// The recording stand-in of tests/support/fake_program.sh installed as a named program, with its
// behaviour per sub-command and the runs it recorded.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qd::test {

// The script's own path in the source tree (the end-to-end suite copies the same file).
std::filesystem::path fake_program_script();

class FakeProgram {
 public:
  // Copies the script to dir/name (mode 0755, dir created) with no configuration yet.
  FakeProgram(const std::filesystem::path& dir, const std::string& name);

  // An agent whose "--version" prints "quelmaris <version>".
  static FakeProgram agent(const std::filesystem::path& dir, std::string_view version);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path folder() const { return path_.parent_path(); }

  // Behaviour for one key: the first argument, or "default" for every key without its own.
  FakeProgram& out(std::string_view key, std::string_view text);
  FakeProgram& err(std::string_view key, std::string_view text);
  FakeProgram& exit_status(std::string_view key, int status);
  FakeProgram& delay(std::string_view key, std::string_view seconds);
  FakeProgram& read_stdin(std::string_view key, std::string_view mode);  // "all" or "line"
  FakeProgram& run(std::string_view key, std::string_view shell_code);

  struct Call {
    std::vector<std::string> argv;  // the arguments after the program
    std::string cwd;                // pwd -P
    std::string stdin_bytes;
    std::map<std::string, std::string> env;  // the six identification variables
    pid_t pid = 0;
    std::int64_t start_ns = 0;
    std::int64_t end_ns = 0;  // 0 while running or when killed
  };
  // Every recorded run, in the order the runs began.
  std::vector<Call> calls() const;
  std::size_t call_count() const;

 private:
  void put(std::string_view key, std::string_view suffix, std::string_view text);
  std::filesystem::path path_;
};

// Whether a process group has no member left that still runs (zombies count as ended).
bool process_group_gone(pid_t pgid);

}  // namespace qd::test
