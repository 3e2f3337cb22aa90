/*
 * Runs an HTTPS server on a loopback port that answers from scripted routes. start() installs one
 * handler for GET and POST, then serves on a thread of its own. The handler runs on the server's
 * threads while a test calls the public methods, so routes, log and byte counts are touched only
 * under mutex_. Each request is logged and its route copied; the reply then goes out whole, or
 * piece by piece through a provider that works out each byte from its offset.
 */
#include "result_host.hpp"

#include <httplib.h>

#include <algorithm>

#include "support/tls_server.hpp"

namespace qd::media::testing {

Result<std::unique_ptr<ResultHost>> ResultHost::start(const test::Certificate& cert) {
  std::unique_ptr<ResultHost> host(new ResultHost());
  host->server_ = test::tls_server(cert);
  if (!host->server_) return fail("the result host could not load its certificate");

  const auto answer = [raw = host.get()](const httplib::Request& req, httplib::Response& res) {
    HostRequest logged{req.get_header_value("Host"), req.path, std::nullopt};
    // An absent header stays nullopt, which a test can tell from a header sent empty.
    if (req.has_header("Authorization")) logged.authorization = req.get_header_value("Authorization");
    std::optional<HostReply> reply;
    {
      // The lock covers the copy only, so a slow client never blocks route() or requests(), and a
      // reply under way keeps its script. Logging comes before the lookup, so paths answered with
      // 404 are logged too.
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
    const auto count_sent = [raw, path = req.path](std::size_t n) {
      std::lock_guard lock(raw->mutex_);
      raw->sent_[path] += n;
    };
    if (!reply->length && !reply->cut_after) {
      count_sent(reply->body.size());
      res.set_content(reply->body, "application/octet-stream");
      return;
    }
    // With a 10-byte body, length 100 and cut_after 30, total is 100 and cut is 30.
    const std::uint64_t total = reply->length.value_or(reply->body.size());
    const std::uint64_t cut = reply->cut_after.value_or(total);
    // The bytes at `offset` of the made-up body, at most `length` of them, in `buf`.
    auto make = [prefix = reply->body, fill = reply->fill, tail = reply->tail, total,
                 cut](std::uint64_t offset, std::size_t length, std::string& buf) {
      // cut - offset is unsigned and would wrap past the cut, so both providers check offset < cut
      // before calling.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({length, 256 * 1024, cut - offset}));
      buf.resize(n);
      const std::uint64_t tail_from = total - std::min<std::uint64_t>(tail.size(), total);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t at = offset + i;
        // Head "[", fill "1,", tail "1]" and length 7 put tail_from at 5 and give "[1,1,1]". fill
        // must not be empty when head and tail leave a gap, because of the modulo.
        if (at < prefix.size()) buf[i] = prefix[at];
        else if (at >= tail_from) buf[i] = tail[at - tail_from];
        else buf[i] = fill[(at - prefix.size()) % fill.size()];
      }
    };
    if (reply->chunked) {
      res.set_chunked_content_provider(
          "application/octet-stream",
          [make, total, cut, count_sent, buf = std::string()](size_t offset, httplib::DataSink& sink) mutable {
            if (offset >= cut) {
              // Returning false drops the connection without the closing chunk, so the client sees
              // a broken body; done() ends it properly.
              if (cut < total) return false;
              sink.done();
              return true;
            }
            make(offset, 256 * 1024, buf);
            if (!sink.write(buf.data(), buf.size())) return false;
            count_sent(buf.size());
            return true;
          });
      return;
    }
    res.set_content_provider(
        static_cast<std::size_t>(total), "application/octet-stream",
        [make, cut, count_sent, buf = std::string()](size_t offset, size_t length, httplib::DataSink& sink) mutable {
          if (offset >= cut) return false;
          make(offset, length, buf);
          if (!sink.write(buf.data(), buf.size())) return false;
          count_sent(buf.size());
          return true;
        });
  };
  host->server_->Get(".*", answer);
  host->server_->Post(".*", answer);
  host->server_->set_keep_alive_max_count(1);
  TRY(host->port_, test::serve_on_loopback(*host->server_, host->thread_, "the result host"));
  return host;
}

HostReply made_up_reply(std::string head, std::string fill, std::string tail, std::uint64_t length) {
  HostReply r;
  r.body = std::move(head);
  r.fill = std::move(fill);
  r.tail = std::move(tail);
  r.length = length;
  return r;
}

ResultHost::~ResultHost() {
  // stop() must come first: it ends the serving loop that join() waits for.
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

// Byte counts in sent_ are kept, so they go on adding up across a cleared log.
void ResultHost::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::uint64_t ResultHost::body_bytes_sent(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = sent_.find(path);
  return it == sent_.end() ? 0 : it->second;
}

}  // namespace qd::media::testing
