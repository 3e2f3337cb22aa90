// One 256 MiB output downloaded by download_outputs from a loopback HTTPS host, against the curl
// tool saving the same URL, then sha256sum and sync of that file (the same fetch, digest and
// flush), in the same run. Also the peak resident growth of this process during the download.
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
  std::vector<double> ours, theirs, growth;
  for (int i = 0; i < runs; ++i) {
    media::Job job;
    job.request = media::Request{"3b241101-e2bb-4255-8caf-4136c566a962", profile.id, "image", "o/m", "x", json::object()};
    job.workspace = (root / "project").string();
    job.status = "processing";
    job.result = json{{"images", {url}}};

    const bench::PeakGrowth peak;
    auto start = Clock::now();
    auto done = media::download_outputs(job, profile, "unused", net);
    ours.push_back(seconds_since(start));
    const double grown = peak.times(size);
    if (!done) return std::fprintf(stderr, "download_outputs: %s\n", done.error().c_str()), 1;
    growth.push_back(grown);
    fs::remove_all(root / "project" / ".quelmaris");

    auto curl = bench::time_curl_fetch(url, host, (*server)->port(), root / "ca.pem", root / "curl.out");
    if (!curl) return std::fprintf(stderr, "curl run failed\n"), 1;
    theirs.push_back(*curl);
  }
  fs::remove_all(root);

  const double a = median(ours), b = median(theirs);
  std::printf("download_outputs 256 MiB: %.3f s (median of %d)\n", a, runs);
  std::printf("curl + sha256sum + sync:  %.3f s\n", b);
  std::printf("time ratio: %.2fx (aim: at most 1.5x)\n", a / b);
  std::printf("peak resident growth: %.2fx the file size (aim: at most 1.3x)\n", median(growth));
  return 0;
}
