/*
 * Appends one line per call to a file opened once, at the first call; if that gives no file,
 * tracing stays off.
 */
#include "core/stage_trace.hpp"

#if QD_TEST_HOOKS
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#endif

namespace qd {

#if QD_TEST_HOOKS
void trace_stage(const char* stage, std::string_view id, std::size_t bytes) {
  static FILE* const out = [] {
    const char* file = std::getenv("QUELMARIS_DRELVAUNT_TEST_PTY_TRACE");
    return file && *file ? std::fopen(file, "a") : nullptr;
  }();
  if (!out) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // The precision bounds id, which need not end in a null; 2 s and 3500 ns print as 2000003.
  std::fprintf(out, "%s %lld %.*s %zu\n", stage, static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000,
               static_cast<int>(id.size()), id.data(), bytes);
  // Flushed each time, so lines already traced outlive a killed process.
  std::fflush(out);
}
#else
void trace_stage(const char*, std::string_view, std::size_t) {}
#endif

}  // namespace qd
