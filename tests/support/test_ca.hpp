#pragma once
// A certificate authority made on the spot for one test run: an EC P-256 root and server
// certificates it signs for given DNS names (always also for the IP 127.0.0.1). A second
// TestCa stands in for an authority nobody trusts.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qd::test {

// A server certificate and its private key, both PEM.
struct Certificate {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  // A new root with this common name, valid from a day ago for 30 days.
  static Result<TestCa> create(std::string_view common_name = "Quelmaris Drelvaunt test CA");
  // A root made before, read back from its PEM texts (make_test_certs keeps one per folder).
  static Result<TestCa> from_pem(std::string_view cert_pem, std::string_view key_pem);

  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;
  ~TestCa();

  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }

  // A server certificate for these names and 127.0.0.1, signed by this root.
  Result<Certificate> issue(const std::vector<std::string>& dns_names) const;

  // The root's certificate as a file, to be named by SSL_CERT_FILE.
  Result<void> write_cert(const std::filesystem::path& file) const;

 private:
  struct Keys;
  explicit TestCa(std::unique_ptr<Keys> keys);
  std::unique_ptr<Keys> keys_;
  std::string cert_pem_;
  std::string key_pem_;
};

}  // namespace qd::test
