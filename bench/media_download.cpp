// One 256 MiB output downloaded by download_outputs from a loopback HTTPS host, against the curl
// tool saving the same URL, then sha256sum and sync of that file: the same fetch, the same file
// written, digested and flushed. The two runs alternate (which goes first changes each round)
// in one run of this program. Memory: this process's peak resident growth over its idle size
// during the download, against the curl process's whole peak resident size.
//
//   bench_media_download [runs]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "download_race.hpp"
#include "media_byok/outputs.hpp"
#include "result_host.hpp"
#include "support/test_ca.hpp"

namespace fs = std::filesystem;
using namespace qd;
using bench::Clock;
using bench::median;
using bench::seconds_since;

namespace {

constexpr const char* host = "results.bench.example";

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path root = fs::temp_directory_path() / ("qd-media-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "project");
  auto ca = test::TestCa::create();
  if (!ca || !ca->write_cert(root / "ca.pem")) return std::fprintf(stderr, "no test CA\n"), 1;
  bench::trust_test_ca(root / "ca.pem");

  auto server = media::testing::ResultHost::start(ca->issue({host}).value());
  if (!server) return std::fprintf(stderr, "%s\n", server.error().c_str()), 1;
  const std::uint64_t size = media::max_output_bytes;
  (*server)->route("/big.png", media::testing::HostReply{200, {}, std::string("\x89PNG\r\n\x1a\nIHDR", 12), size});
  const std::string url = std::string("https://") + host + "/big.png";
  net::NetOptions net;
  net.connect_to = {(*server)->connect_to(host)};

  media::Profile profile{"9a7b330a-a736-41e5-9b4b-9c1d1f0e5a11", "Bench", "fal", "https://queue.fal.example"};
  std::vector<double> ours, theirs, growth, curl_peak;
  const auto run_ours = [&]() -> bool {
    media::Job job;
    job.request = media::Request{"3b241101-e2bb-4255-8caf-4136c566a962", profile.id, "image", "o/m", "x", json::object()};
    job.workspace = (root / "project").string();
    job.status = "processing";
    job.result = json{{"images", {url}}};
    const bench::PeakGrowth peak;
    auto start = Clock::now();
    auto done = media::download_outputs(job, profile, "unused", net);
    ours.push_back(seconds_since(start));
    growth.push_back(peak.mib());
    if (!done) return std::fprintf(stderr, "download_outputs: %s\n", done.error().c_str()), false;
    fs::remove_all(root / "project" / ".quelmaris");
    return true;
  };
  const auto run_curl = [&]() -> bool {
    auto curl = bench::time_curl_fetch(url, host, (*server)->port(), root / "ca.pem", root / "project" / "curl.out");
    if (!curl) return std::fprintf(stderr, "curl run failed\n"), false;
    theirs.push_back(curl->seconds);
    curl_peak.push_back(curl->curl_peak_mib);
    return true;
  };
  for (int i = 0; i < runs; ++i) {
    const bool ok = i % 2 == 0 ? run_ours() && run_curl() : run_curl() && run_ours();
    if (!ok) return 1;
    std::printf("round %d: download_outputs %.3f s (+%.1f MiB), curl + sha256sum + sync %.3f s (curl %.1f MiB)\n", i + 1,
                ours.back(), growth.back(), theirs.back(), curl_peak.back());
  }
  fs::remove_all(root);

  const double a = median(ours), b = median(theirs);
  const double g = median(growth), c = median(curl_peak);
  std::printf("download_outputs 256 MiB: %.3f s (median of %d)\n", a, runs);
  std::printf("curl + sha256sum + sync:  %.3f s\n", b);
  std::printf("time ratio: %.2fx (aim: at most 1.1x)\n", a / b);
  std::printf("peak memory above idle: %.1f MiB (aim: at most 32 MiB); curl's peak resident size %.1f MiB\n", g, c);
  std::printf("memory ratio: %.2fx curl's peak\n", g / c);
  return 0;
}
