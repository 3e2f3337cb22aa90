#pragma once
// What the parts of a terminal session share: the spawn opens the terminal and starts the reader,
// the writer and the exit watcher, each kept in a file of its own.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pty/session.hpp"

namespace qd::pty_detail {

// The window that every session's output, errors and end go to.
constexpr const char* kTarget = "main";

struct Pty {
  UniqueFd master;
  UniqueFd slave;
};

// pty_pair.cpp: the terminal, opened at the size asked for and resized later.
Result<void> set_size(int fd, std::uint16_t cols, std::uint16_t rows);
Result<Pty> open_pty(std::uint16_t cols, std::uint16_t rows);

// session.cpp: the sessions part of the application state.
std::shared_ptr<SessionRegistry> registry_of(AppState& state);

// output_reader.cpp: the reader thread's body, and how anyone else stops it.
void run_reader(AppHost& host, const std::string& id, UniqueFd fd, std::shared_ptr<ReaderState> rs);
void stop_reader(ReaderState& rs);

// input_writer.cpp: the writer thread's body.
void run_writer(const std::shared_ptr<WriteQueue>& q, const std::string& id);

// foreground.cpp: whether a session's program is the user's shell (a listed or the default shell
// run without arguments), and the program that runs in a terminal's foreground when that is not
// the session's own shell (leader: the session's first process).
bool is_shell_program(std::string_view program, const std::vector<std::string>& args);
std::optional<std::string> foreground_program(int master, std::optional<pid_t> leader, bool own_shell);

// exit_watcher.cpp: the exit watcher thread's body, which reaps the child and announces its end.
void run_exit_watcher(AppHost& host, const std::shared_ptr<SessionRegistry>& reg, const std::string& id,
                      std::shared_ptr<ChildProcess> child, std::shared_ptr<ReaderState> rs);

}  // namespace qd::pty_detail
