// One 500 MiB installer downloaded, digested, signature-checked and stored by download_update
// from a loopback HTTPS release host, against the curl tool saving the same URL, then sha256sum
// and sync of that file: the same fetch, the same file written, digested and flushed (the
// signature check over the file is work curl has no part of). The two alternate (which goes
// first changes each round) in one run of this program. Memory: this process's peak resident
// growth over its idle size during the download, against the curl process's whole peak.
//
//   bench_updater_download [runs]
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "download_race.hpp"
#include "support/fake_https.hpp"
#include "support/test_ca.hpp"
#include "updater/download.hpp"
#include "updater/release_url.hpp"

namespace fs = std::filesystem;
using namespace qd;
using bench::Clock;
using bench::median;
using bench::seconds_since;

namespace {

struct Signed {
  updater::PublicKey key{};
  std::string signature;
};

Signed sign(const std::string& message) {
  Signed out;
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(kctx);
  EVP_PKEY_keygen(kctx, &pkey);
  EVP_PKEY_CTX_free(kctx);
  std::size_t len = out.key.size();
  EVP_PKEY_get_raw_public_key(pkey, out.key.data(), &len);
  unsigned char sig[64];
  std::size_t sig_len = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
  EVP_DigestSign(ctx, sig, &sig_len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  std::string b64(89, '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), sig, 64)));
  out.signature = b64;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path root = fs::temp_directory_path() / ("qd-updater-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "tmp");
  // The runtime area refuses a root inside TMPDIR.
  setenv("TMPDIR", (root / "tmp").c_str(), 1);
  setenv("QUELMARIS_DRELVAUNT_RUNTIME_ROOT", (root / "runtime").c_str(), 1);
  auto ca = test::TestCa::create();
  if (!ca || !ca->write_cert(root / "ca.pem")) return std::fprintf(stderr, "no test CA\n"), 1;
  bench::trust_test_ca(root / "ca.pem");

  const std::string host(updater::release_host());
  auto fake = test::FakeHttps::start(ca->issue({host}).value());
  if (!fake) return std::fprintf(stderr, "%s\n", fake.error().c_str()), 1;
  const std::uint64_t size = updater::max_installer_bytes;
  std::string digest;
  const Signed proof = [&] {
    const std::string installer = test::generated_body(size);
    digest = updater::sha256_hex(installer);
    return sign(installer);
  }();
  test::FakeReply body;
  body.generated = size;
  (*fake)->route("/downloads/big.deb", body);
  test::FakeReply sig;
  sig.body = proof.signature + "\n";
  (*fake)->route("/downloads/big.deb.sig", sig);
  const std::string url = "https://" + host + "/downloads/big.deb";
  net::NetOptions options;
  options.connect_to = {host + ":443:127.0.0.1:" + std::to_string((*fake)->port())};
  const net::HttpsClient client(options);

  std::vector<double> ours, theirs, growth, curl_peak;
  const auto run_ours = [&]() -> bool {
    const bench::PeakGrowth peak;
    auto start = Clock::now();
    auto stored = updater::download_update(client, {url, digest, url + ".sig"}, proof.key);
    ours.push_back(seconds_since(start));
    growth.push_back(peak.mib());
    if (!stored) return std::fprintf(stderr, "download_update: %s\n", stored.error().c_str()), false;
    fs::remove_all(root / "runtime" / "updates");
    return true;
  };
  const auto run_curl = [&]() -> bool {
    auto curl = bench::time_curl_fetch(url, host, (*fake)->port(), root / "ca.pem", root / "runtime" / "curl.out");
    if (!curl) return std::fprintf(stderr, "curl run failed\n"), false;
    theirs.push_back(curl->seconds);
    curl_peak.push_back(curl->curl_peak_mib);
    return true;
  };
  fs::create_directories(root / "runtime");
  for (int i = 0; i < runs; ++i) {
    const bool ok = i % 2 == 0 ? run_ours() && run_curl() : run_curl() && run_ours();
    if (!ok) return 1;
    std::printf("round %d: download_update %.3f s (+%.1f MiB), curl + sha256sum + sync %.3f s (curl %.1f MiB)\n", i + 1,
                ours.back(), growth.back(), theirs.back(), curl_peak.back());
  }
  fs::remove_all(root);

  const double a = median(ours), b = median(theirs);
  const double g = median(growth), c = median(curl_peak);
  std::printf("download_update 500 MiB: %.3f s (median of %d)\n", a, runs);
  std::printf("curl + sha256sum + sync: %.3f s\n", b);
  std::printf("time ratio: %.2fx (aim: at most 1.1x)\n", a / b);
  std::printf("peak memory above idle: %.1f MiB (aim: at most 32 MiB); curl's peak resident size %.1f MiB\n", g, c);
  std::printf("memory ratio: %.2fx curl's peak\n", g / c);
  return 0;
}
