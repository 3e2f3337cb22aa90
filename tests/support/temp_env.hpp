#pragma once
// A private HOME, XDG folders, TMPDIR and runtime root for one test, restored afterwards.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qd::test {

class TestCa;

class TempEnv {
 public:
  TempEnv();
  ~TempEnv();
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  // TMPDIR: a folder of the test's own beside home, since the runtime area refuses a root
  // inside the shared temp folder, where the test root itself lives.
  std::filesystem::path tmp() const { return root_ / "tmp"; }
  void set(const std::string& name, const std::optional<std::string>& value);
  // The HTTPS client trusts `ca` alone (SSL_CERT_FILE naming root()/ca.pem) and goes straight to
  // its peers: a proxy of the machine running the tests must not carry requests off loopback.
  // False when the certificate cannot be written.
  [[nodiscard]] bool trust_only(const TestCa& ca);

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qd::test
