// make_test_certs <folder> <host>...
// Writes a test root (ca.pem, ca-key.pem) into the folder, or reuses the one already there, and
// for each host a server certificate <host>.pem with its key <host>-key.pem, valid for that
// name and 127.0.0.1. The end-to-end suite trusts ca.pem inside its own mount namespace.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/test_ca.hpp"

namespace fs = std::filesystem;

namespace {

bool read_whole(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

bool write_whole(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_test_certs <folder> <host>...\n");
    return 2;
  }
  const fs::path dir = argv[1];
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string cert_pem, key_pem;
  auto ca = read_whole(dir / "ca.pem", cert_pem) && read_whole(dir / "ca-key.pem", key_pem)
                ? qd::test::TestCa::from_pem(cert_pem, key_pem)
                : qd::test::TestCa::create();
  if (!ca) {
    std::fprintf(stderr, "make_test_certs: %s\n", ca.error().c_str());
    return 1;
  }
  if (!write_whole(dir / "ca.pem", ca->cert_pem()) || !write_whole(dir / "ca-key.pem", ca->key_pem())) {
    std::fprintf(stderr, "make_test_certs: cannot write into %s\n", dir.c_str());
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string host = argv[i];
    if (host.empty() || host.find('/') != std::string::npos) {
      std::fprintf(stderr, "make_test_certs: not a host name: %s\n", host.c_str());
      return 2;
    }
    auto leaf = ca->issue({host});
    if (!leaf || !write_whole(dir / (host + ".pem"), leaf->cert_pem) ||
        !write_whole(dir / (host + "-key.pem"), leaf->key_pem)) {
      std::fprintf(stderr, "make_test_certs: cannot issue for %s\n", host.c_str());
      return 1;
    }
  }
  return 0;
}
