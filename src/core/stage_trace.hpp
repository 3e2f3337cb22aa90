#pragma once
// Benches follow one keystroke through the process: each stage's wall-clock time in
// microseconds, which a page's clock can be set beside, goes to the file that
// QUELMARIS_DRELVAUNT_TEST_PTY_TRACE names, a line each ("stage time id bytes"). Only test builds
// write it; elsewhere the call does nothing. The body lives in stage_trace.cpp, which each tree
// compiles with its own hooks, so that the files calling it compile the same in both.
#include <cstddef>
#include <string_view>

namespace qd {

void trace_stage(const char* stage, std::string_view id, std::size_t bytes);

}  // namespace qd
