/*
 * Loads a PEM certificate and key into an httplib TLS server and runs its loop on a background
 * thread. The caller sets routes between the two calls, and keeps both the server and the thread.
 */
#include "support/tls_server.hpp"

#include <httplib.h>
#include <openssl/pem.h>

#include <chrono>
#include <string>

namespace qd::test {

std::unique_ptr<httplib::SSLServer> tls_server(const Certificate& cert) {
  BIO* cert_bio = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  X509* x509 = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  // The OpenSSL free functions accept null, so this one path also cleans up after a failed load.
  BIO_free(cert_bio);
  BIO_free(key_bio);
  std::unique_ptr<httplib::SSLServer> server;
  if (x509 && key) server = std::make_unique<httplib::SSLServer>(x509, key);
  // The server's TLS context holds references of its own.
  X509_free(x509);
  EVP_PKEY_free(key);
  if (!server || !server->is_valid()) return nullptr;
  return server;
}

Result<std::uint16_t> serve_on_loopback(httplib::SSLServer& server, std::thread& thread, std::string_view who) {
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail(std::string(who) + " could not bind a port");
  // The loop holds server by reference, so server must outlive the thread.
  thread = std::thread([&server] { server.listen_after_bind(); });
  // stop() before the loop runs would be lost, and the owner's destructor would wait for ever.
  for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The wait gives up after 500 sleeps of 2 ms, about a second. The thread is already started
  // then, so the caller still has to join it.
  if (!server.is_running()) return fail(std::string(who) + " did not start listening");
  return static_cast<std::uint16_t>(port);
}

}  // namespace qd::test
