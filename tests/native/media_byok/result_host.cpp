#include "result_host.hpp"

#include <httplib.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>

namespace qd::media::testing {

Result<std::unique_ptr<ResultHost>> ResultHost::start(const test::Certificate& cert) {
  BIO* cert_bio = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  X509* x509 = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cert_bio);
  BIO_free(key_bio);
  std::unique_ptr<ResultHost> host(new ResultHost());
  if (x509 && key) host->server_ = std::make_unique<httplib::SSLServer>(x509, key);
  X509_free(x509);
  EVP_PKEY_free(key);
  if (!host->server_ || !host->server_->is_valid()) return fail("the result host could not load its certificate");

  host->server_->Get(".*", [raw = host.get()](const httplib::Request& req, httplib::Response& res) {
    HostRequest logged{req.get_header_value("Host"), req.path, std::nullopt};
    if (req.has_header("Authorization")) logged.authorization = req.get_header_value("Authorization");
    std::optional<HostReply> reply;
    {
      std::lock_guard lock(raw->mutex_);
      raw->log_.push_back(logged);
      if (auto it = raw->routes_.find(req.path); it != raw->routes_.end()) reply = it->second;
    }
    // The body goes out exactly as scripted, never compressed by the server.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    if (!reply) {
      res.status = 404;
      res.set_content("no route", "text/plain");
      return;
    }
    res.status = reply->status;
    for (const auto& [k, v] : reply->headers) res.set_header(k, v);
    if (!reply->length && !reply->cut_after) {
      res.set_content(reply->body, "application/octet-stream");
      return;
    }
    const std::uint64_t total = reply->length.value_or(reply->body.size());
    const std::uint64_t cut = reply->cut_after.value_or(total);
    res.set_content_provider(
        static_cast<std::size_t>(total), "application/octet-stream",
        [prefix = reply->body, cut, buf = std::string()](size_t offset, size_t length, httplib::DataSink& sink) mutable {
          if (offset >= cut) return false;
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({length, 256 * 1024, cut - offset}));
          buf.assign(n, 'x');
          if (offset < prefix.size()) {
            const std::size_t k = std::min(n, prefix.size() - offset);
            std::copy_n(prefix.data() + offset, k, buf.data());
          }
          return sink.write(buf.data(), n);
        });
  });
  host->server_->set_keep_alive_max_count(1);
  const int port = host->server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail("the result host could not bind a port");
  host->port_ = static_cast<std::uint16_t>(port);
  host->thread_ = std::thread([raw = host.get()] { raw->server_->listen_after_bind(); });
  for (int i = 0; i < 500 && !host->server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!host->server_->is_running()) return fail("the result host did not start listening");
  return host;
}

ResultHost::~ResultHost() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ResultHost::connect_to(const std::string& name) const {
  return name + ":443:127.0.0.1:" + std::to_string(port_);
}

void ResultHost::route(const std::string& path, HostReply reply) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(reply);
}

std::vector<HostRequest> ResultHost::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void ResultHost::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

}  // namespace qd::media::testing
