#include "download_race.hpp"

#include <sys/wait.h>

#include <cstdlib>

namespace qd::bench {

namespace fs = std::filesystem;

void trust_test_ca(const fs::path& ca_pem) {
  setenv("SSL_CERT_FILE", ca_pem.c_str(), 1);
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
}

std::optional<double> time_curl_fetch(const std::string& url, const std::string& host, std::uint16_t port,
                                      const fs::path& ca_pem, const fs::path& saved) {
  const std::string command = "curl -sS --fail -o '" + saved.string() + "' --cacert '" + ca_pem.string() +
                              "' --connect-to " + host + ":443:127.0.0.1:" + std::to_string(port) + " '" + url +
                              "' && sha256sum '" + saved.string() + "' >/dev/null && sync '" + saved.string() + "'";
  const auto start = Clock::now();
  const int rc = std::system(command.c_str());
  const double took = seconds_since(start);
  fs::remove(saved);
  if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) return std::nullopt;
  return took;
}

}  // namespace qd::bench
