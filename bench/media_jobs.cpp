// media_jobs over 1,000 receipts of about 5 KB in 10 projects, against reading the same files'
// bytes, in the same run. Each media_jobs call reads every receipt of the store, as the listing
// does; the baseline reads each file whole and does nothing else with it.
//
//   bench_media_jobs [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/file_read.hpp"
#include "measure.hpp"
#include "media_byok/jobs.hpp"
#include "media_byok/records.hpp"
#include "media_byok/store.hpp"

namespace fs = std::filesystem;
using namespace qd;
using Clock = std::chrono::steady_clock;
using qd::bench::median;
// The yardstick reads the same receipts the listing reads, under a cap above any of them.
constexpr std::uint64_t bench_read_cap = 64ull * 1024 * 1024;

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so the floor of 1 keeps the sample vectors
  // non-empty, as median requires.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path root = fs::temp_directory_path() / ("qd-media-jobs-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "home");
  // Both variables are set before the store call, so a store path derived from them falls inside
  // the scratch folder.
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "home" / ".config").c_str(), 1);
  auto store = media::ensure_media_store_dirs();
  if (!store) return std::fprintf(stderr, "%s\n", store.error().c_str()), 1;

  std::vector<fs::path> projects;
  for (int p = 0; p < 10; ++p) {
    projects.push_back(root / fmt::format("project-{}", p));
    fs::create_directories(projects.back());
  }
  std::vector<fs::path> files;
  for (int i = 0; i < 1000; ++i) {
    media::Job job;
    // The index is padded to 12 hex digits, so each id is unique and its file name too: i = 255
    // ends in 0000000000ff. The 4,200-character text makes up most of the receipt's size.
    job.request = media::Request{fmt::format("5e6f7a8b-9c0d-4e1f-8a2b-{:012x}", i), "7f0e1d2c-3b4a-4958-8776-655443322110",
                                 "image", "owner/model", std::string(4200, 'p'), json{{"seed", i}}};
    // The remainder deals the receipts out evenly, 100 to a project; job 27 goes to project-7.
    job.workspace = fs::canonical(projects[static_cast<std::size_t>(i % 10)]).string();
    job.status = "completed";
    job.provider_id = fmt::format("req_{}", i);
    job.files = {job.workspace + "/.quelmaris/media-output/" + job.request.id + "/01-x.png"};
    files.push_back(*store / "jobs" / (job.request.id + ".json"));
    // The temporary stream closes at the end of this statement, so each receipt is written out
    // before its size is taken or any timing starts.
    std::ofstream(files.back()) << media::write_job(job).dump(2);
  }
  std::printf("receipt size: %ju bytes\n", static_cast<std::uintmax_t>(fs::file_size(files[0])));

  std::vector<double> listing, reading;
  std::size_t listed = 0, bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    for (const auto& p : projects) {
      auto jobs = media::list_project_jobs(p.string());
      if (!jobs) return std::fprintf(stderr, "media_jobs: %s\n", jobs.error().c_str()), 1;
      listed += jobs->size();
    }
    listing.push_back(std::chrono::duration<double>(Clock::now() - start).count());

    start = Clock::now();
    // The whole file list is read once per project, to match the ten listing calls above: 10
    // passes over 1,000 files make 10,000 reads a round.
    for (std::size_t p = 0; p < projects.size(); ++p)
      for (const auto& f : files) bytes += read_regular_file(f, FollowLinks::Yes, bench_read_cap).value_or(std::string()).size();
    reading.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  fs::remove_all(root);
  // Each round must list every receipt exactly once across the ten projects, so 5 rounds need
  // 5,000. Any other total ends the program before a ratio is printed.
  if (listed != static_cast<std::size_t>(rounds) * 1000) return std::fprintf(stderr, "listed %zu jobs\n", listed), 1;

  // One sample covers ten calls or ten passes, so a tenth of it is the time for one: a 0.5 s
  // sample prints as 50 ms.
  const double a = median(listing) / 10, b = median(reading) / 10;
  std::printf("media_jobs, one project of 10 (1,000 receipts read): %.2f ms\n", a * 1000);
  std::printf("reading the same 1,000 files:                        %.2f ms\n", b * 1000);
  // The byte count is the sum over all rounds and passes, not one pass.
  std::printf("ratio: %.2fx (aim: at most 3x); %zu bytes read\n", a / b, bytes);
  return 0;
}
