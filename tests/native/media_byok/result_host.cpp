#include "result_host.hpp"

#include <httplib.h>

#include <algorithm>

#include "support/tls_server.hpp"

namespace qd::media::testing {

Result<std::unique_ptr<ResultHost>> ResultHost::start(const test::Certificate& cert) {
  std::unique_ptr<ResultHost> host(new ResultHost());
  host->server_ = test::tls_server(cert);
  if (!host->server_) return fail("the result host could not load its certificate");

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
  TRY(host->port_, test::serve_on_loopback(*host->server_, host->thread_, "the result host"));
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
