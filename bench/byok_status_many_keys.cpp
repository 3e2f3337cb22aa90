// get_byok_status over a config.yaml of 90,000 top-level keys (under the 1 MiB cap), with the
// byok section last: the whole file is parsed and checked for keys given twice on every call.
//
//   tests/support/with-session bench_byok_status_many_keys [runs, default 10]
//
// Prints the file's size, the median and slowest call, the median of the call's CPU time (which a
// loaded machine changes less than the wall time), and beside it yaml-cpp's own parse of the same
// text: the part of the call that is the library's, not the checks of ours that follow it. Runs in a temporary home folder of its
// own; the vault is only looked up (no key is stored), so the user's keyring is never touched
// outside the private session the wrapper starts.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/atomic_write.hpp"
#include "core/text_provider_key.hpp"
#include "core/yaml_config.hpp"
#include "measure.hpp"

namespace {

double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qd;
  namespace fs = std::filesystem;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  char tmpl[] = "/tmp/qd-bench-byok-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path home(tmpl);
  ::setenv("HOME", home.c_str(), 1);

  constexpr int keys = 90000;
  std::string text;
  for (int i = 0; i < keys; ++i) text += "k" + std::to_string(i) + ": v\n";
  text += "byok:\n  base_url: \"https://p.example/v1\"\n  model: \"m\"\n";
  const fs::path config = home / ".config/quelmaris/config.yaml";
  if (auto written = write_private_atomic(config, text); !written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  if (text.size() > max_v4_config_bytes) {
    std::fprintf(stderr, "the file is over the cap: %zu bytes\n", text.size());
    return 1;
  }

  std::vector<double> ms, cpu, parse_cpu;
  for (int i = 0; i < runs; ++i) {
    const double parse_start = cpu_ms();
    (void)YAML::LoadAll(text);
    parse_cpu.push_back(cpu_ms() - parse_start);
    const auto start = bench::Clock::now();
    const double cpu_start = cpu_ms();
    auto status = byok_text_status();
    cpu.push_back(cpu_ms() - cpu_start);
    ms.push_back(bench::seconds_since(start) * 1000);
    if (!status) {
      std::fprintf(stderr, "get_byok_status failed: %s\n", status.error().c_str());
      return 1;
    }
  }
  std::printf(
      "get_byok_status, %d keys, %zu bytes: median %.1f ms, slowest %.1f ms, median CPU %.1f ms; "
      "yaml-cpp's parse alone: median CPU %.1f ms (%d runs)\n",
      keys, text.size(), bench::median(ms), *std::max_element(ms.begin(), ms.end()), bench::median(cpu),
      bench::median(parse_cpu), runs);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
