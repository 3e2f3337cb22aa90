/*
 * Builds what the updater tests share: a CA trusted through the test environment, a fake HTTPS
 * server for the release host and one mirror, and an Ed25519 key pair. Connections to both hosts
 * are turned to the server's local port, so tests use ordinary release URLs. publish serves bytes
 * with their signature and returns the matching digest and URLs, while register_commands must run
 * before call can reach a command. Network options can be made only once SetUp has started the
 * server, as they contain its port.
 */
#include "fixture.hpp"

#include <openssl/evp.h>

#include <future>

#include "support/encodings.hpp"
#include "support/dispatch.hpp"
#include "support/test_ca.hpp"
#include "updater/commands.hpp"
#include "updater/release_url.hpp"

namespace fs = std::filesystem;

namespace qd::updater::testing {

namespace {

const test::TestCa& trusted_ca() {
  // Built on first use and kept for the whole process, so all tests share one CA.
  static test::TestCa ca = test::TestCa::create().value();
  return ca;
}

}  // namespace

TestSigner::TestSigner() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1) EVP_PKEY_keygen(ctx, &key);
  // Freeing a null context is allowed, so this one call also covers a context that could not be
  // made.
  EVP_PKEY_CTX_free(ctx);
  key_ = key;
  // Goes in as the room available and comes back as the size written; a raw Ed25519 public key has
  // 32 bytes.
  std::size_t len = public_key_.size();
  if (key) EVP_PKEY_get_raw_public_key(key, public_key_.data(), &len);
}

// Null is accepted here too, so a signer whose key generation failed needs no special case.
TestSigner::~TestSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string TestSigner::public_key_base64() const {
  return base64(std::vector<unsigned char>(public_key_.begin(), public_key_.end()));
}

std::vector<unsigned char> TestSigner::sign_raw(std::string_view message) const {
  std::vector<unsigned char> sig(64);
  std::size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so the digest must be null and the message has to be signed in
  // one call, without separate updates.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
  EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

std::string TestSigner::sign(std::string_view message) const { return base64(sign_raw(message)); }

std::string base64(const std::vector<unsigned char>& bytes) {
  return test::base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

test::FakeReply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  test::FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

std::string release_url(std::string_view path) { return "https://" + std::string(release_host()) + std::string(path); }

void UpdaterTest::SetUp() {
  // A fatal failure in SetUp keeps GoogleTest from running the test body, which can therefore use
  // fake_ without checking it.
  ASSERT_TRUE(env_.trust_only(trusted_ca()));
  auto fake = test::FakeHttps::start(trusted_ca().issue({std::string(release_host()), "mirror.quelmaris.example"}).value());
  ASSERT_TRUE(fake) << fake.error();
  fake_ = std::move(*fake);
}

net::NetOptions UpdaterTest::net_options() const {
  net::NetOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  // An entry names the host and port asked for, then the address and port to use instead. The URL
  // and the certificate check keep the original host name, which is why the certificate above
  // lists both.
  for (const std::string& host : {std::string(release_host()), std::string("mirror.quelmaris.example")})
    options.connect_to.push_back(host + ":443:127.0.0.1:" + std::to_string(fake_->port()));
  return options;
}

net::HttpsClient UpdaterTest::client() const { return net::HttpsClient(net_options()); }

fs::path UpdaterTest::updates_dir() const { return env_.root() / "runtime" / "updates"; }

std::vector<fs::path> UpdaterTest::stored_files() const {
  std::vector<fs::path> out;
  std::error_code ec;
  // With an error code a missing folder gives an empty list where the other form would throw, so
  // this works before anything is stored.
  for (const auto& e : fs::directory_iterator(updates_dir(), ec)) out.push_back(e.path());
  return out;
}

UpdaterTest::Published UpdaterTest::publish(const std::string& name, const std::string& bytes) {
  fake_->route("/downloads/" + name, reply(200, bytes));
  // The newline makes each ordinary download prove that the signature is trimmed before it is
  // decoded.
  fake_->route("/downloads/" + name + ".sig", reply(200, signer_.sign(bytes) + "\n"));
  return {release_url("/downloads/" + name), sha256_hex(bytes), release_url("/downloads/" + name + ".sig")};
}

void UpdaterTest::register_commands() {
  UpdaterServices services;
  services.net = net_options();
  services.install.key = signer_.public_key();
  // Does nothing, so an install command cannot end the test process.
  services.install.exit_process = [] {};
  register_updater_commands(dispatcher_, services);
}

Reply UpdaterTest::call(std::string_view name, const nlohmann::json& args) {
  CallContext ctx;
  ctx.app = &host_;
  ctx.state = &state_;
  ctx.window_label = "main";
  ctx.page_url = "drelvaunt://localhost/index.html";
  // The context points at members of the fixture, and waiting here keeps them in place until the
  // reply has come.
  return test::call_and_wait(dispatcher_, name, args, ctx);
}

}  // namespace qd::updater::testing
