#pragma once
// The process check behind brief delivery, apart from running ps so that it can be tested on
// fixed listings.
#include <cstdint>
#include <string_view>

#include "core/result.hpp"

namespace qd::pty_detail {

// True when a command line names the main agent program.
bool is_agent_command_line(std::string_view command_line);

// Walks the listing of `ps -eo pid=,ppid=,args=` from root (never testing root itself) through at
// most 16 passes and reports whether a descendant runs the main agent.
bool agent_runs_under(std::string_view listing, std::uint32_t root);

// The process listing, or the message that the agent could not be verified.
Result<std::string> list_processes();

}  // namespace qd::pty_detail
