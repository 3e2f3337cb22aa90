/*
 * Runs curl, sha256sum and sync as child processes, one after another, under a single wall clock.
 * Each is reaped before the next starts, and only curl's peak memory is kept.
 */
#include "download_race.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qd::bench {

namespace fs = std::filesystem;

namespace {

// Runs the program with its output thrown away; its peak resident size in KiB, or nothing when
// it failed.
std::optional<long> run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    // Only stdout is discarded, so the errors curl prints under -sS still show.
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this child alone; RUSAGE_CHILDREN would mix in earlier ones.
  if (::wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return usage.ru_maxrss;
}

}  // namespace

void trust_test_ca(const fs::path& ca_pem) {
  setenv("SSL_CERT_FILE", ca_pem.c_str(), 1);
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
}

std::optional<CurlRun> time_curl_fetch(const std::string& url, const std::string& host, std::uint16_t port,
                                       const fs::path& ca_pem, const fs::path& saved) {
  CurlRun out;
  const auto start = Clock::now();
  auto curl = run({"curl", "-sS", "--fail", "-o", saved.string(), "--cacert", ca_pem.string(), "--connect-to",
                   host + ":443:127.0.0.1:" + std::to_string(port), url});
  const bool ok = curl && run({"sha256sum", saved.string()}) && run({"sync", saved.string()});
  // Read before the removal, so deleting the file is not timed.
  out.seconds = seconds_since(start);
  fs::remove(saved);
  if (!ok) return std::nullopt;
  out.curl_peak_mib = static_cast<double>(*curl) / 1024.0;
  return out;
}

}  // namespace qd::bench
