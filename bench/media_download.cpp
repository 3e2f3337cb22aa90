// One 256 MiB output downloaded by download_outputs from a loopback HTTPS host, against the curl
// tool saving the same URL, then sha256sum and sync of that file (the same fetch, digest and
// flush), in the same run. Also the peak resident growth of this process during the download.
//
//   bench_media_download [runs]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media_byok/outputs.hpp"
#include "result_host.hpp"
#include "support/test_ca.hpp"

namespace fs = std::filesystem;
using namespace qd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* host = "results.bench.example";

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run_shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path root = fs::temp_directory_path() / ("qd-media-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "project");
  auto ca = test::TestCa::create();
  if (!ca || !ca->write_cert(root / "ca.pem")) return std::fprintf(stderr, "no test CA\n"), 1;
  setenv("SSL_CERT_FILE", (root / "ca.pem").c_str(), 1);
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);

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

    // "5" resets the peak resident size to the current one, so VmHWM afterwards is this run's peak.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = status_kib("VmRSS:");
    auto start = Clock::now();
    auto done = media::download_outputs(job, profile, "unused", net);
    ours.push_back(seconds_since(start));
    const long peak = status_kib("VmHWM:");
    if (!done) return std::fprintf(stderr, "download_outputs: %s\n", done.error().c_str()), 1;
    growth.push_back(static_cast<double>(peak - before) * 1024.0 / static_cast<double>(size));
    fs::remove_all(root / "project" / ".quelmaris");

    const fs::path saved = root / "curl.out";
    const std::string command = "curl -sS --fail -o '" + saved.string() + "' --cacert '" + (root / "ca.pem").string() +
                                "' --connect-to " + host + ":443:127.0.0.1:" + std::to_string((*server)->port()) +
                                " '" + url + "' && sha256sum '" + saved.string() + "' >/dev/null && sync '" +
                                saved.string() + "'";
    start = Clock::now();
    if (run_shell(command) != 0) return std::fprintf(stderr, "curl run failed\n"), 1;
    theirs.push_back(seconds_since(start));
    fs::remove(saved);
  }
  fs::remove_all(root);

  const double a = median(ours), b = median(theirs);
  std::printf("download_outputs 256 MiB: %.3f s (median of %d)\n", a, runs);
  std::printf("curl + sha256sum + sync:  %.3f s\n", b);
  std::printf("time ratio: %.2fx (aim: at most 1.5x)\n", a / b);
  std::printf("peak resident growth: %.2fx the file size (aim: at most 1.3x)\n", median(growth));
  return 0;
}
