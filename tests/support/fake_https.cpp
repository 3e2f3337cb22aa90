/*
 * Answers HTTPS requests from a table of scripted handlers and records them, so a test can steer
 * both what a client receives and when. The registered methods all lead to answer(), which logs
 * the request, looks up its path, waits at a gate if asked and then picks one way to send the
 * body. Server threads and the test share the routes, the log and the gate state under one mutex,
 * and one condition variable carries arrivals, releases and shutdown. A test that uses a gate
 * calls wait_held() before release().
 */
#include "support/fake_https.hpp"

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>

#include "support/tls_server.hpp"

namespace qd::test {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string gzip(const std::string& data) {
  z_stream z{};
  // 15 + 16: a gzip wrapper rather than a bare zlib stream.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // The whole input is compressed by a single Z_FINISH call, so the buffer must hold the worst
  // case from the start; total_out then gives the real length.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A digit pattern that any offset can be produced from, so a generated body needs no memory.
void fill_pattern(std::string& buf, std::uint64_t offset, std::size_t n) {
  buf.resize(n);
  // Each byte depends on its absolute offset alone, so pieces join up however the body is split:
  // offset 12 starts with '2', just as byte 12 of the whole body does.
  for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('0' + (offset + i) % 10);
}

}  // namespace

std::string generated_body(std::uint64_t n) {
  std::string body;
  fill_pattern(body, 0, static_cast<std::size_t>(n));
  return body;
}

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return std::nullopt;
}

Result<std::unique_ptr<FakeHttps>> FakeHttps::start(const Certificate& cert) {
  std::unique_ptr<FakeHttps> fake(new FakeHttps());
  fake->server_ = tls_server(cert);
  if (!fake->server_) return fail("the fake could not load its certificate");

  // The raw pointer stays valid when the unique_ptr is handed to the caller, since the object
  // itself does not move. The destructor joins the serving thread before the members go.
  auto handler = [raw = fake.get()](const httplib::Request& req, httplib::Response& res) { raw->answer(req, res); };
  fake->server_->Get(".*", handler);
  fake->server_->Post(".*", handler);
  fake->server_->Put(".*", handler);
  fake->server_->Patch(".*", handler);
  fake->server_->Delete(".*", handler);
  fake->server_->Options(".*", handler);
  // One request per connection, so a client has to connect again for its next request.
  fake->server_->set_keep_alive_max_count(1);

  TRY(fake->port_, serve_on_loopback(*fake->server_, fake->thread_, "the fake"));
  return fake;
}

// The order matters: a handler still waiting in hold() would keep the server from winding down and
// the join from returning, so stopping_ is set and the waiters are woken first. The null and
// joinable checks cover a start() that failed half way.
FakeHttps::~FakeHttps() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void FakeHttps::route(const std::string& path, FakeReply reply) {
  // The lambda returns a fresh copy for each request, so answer() can move parts out of its reply
  // without emptying the stored one.
  route(path, [reply = std::move(reply)](const LoggedRequest&) { return reply; });
}

void FakeHttps::route(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

std::vector<LoggedRequest> FakeHttps::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t FakeHttps::request_count() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

std::uint64_t FakeHttps::generated_bytes_sent() const { return generated_sent_.load(); }

bool FakeHttps::wait_held(const std::string& gate, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Sees only requests that are waiting right now. With the gate already released, hold() raises
  // and lowers the count without giving up the mutex, so this would time out.
  return changed_.wait_for(lock, timeout, [&] { return held_[gate] > 0; });
}

void FakeHttps::release(const std::string& gate) {
  {
    std::lock_guard lock(mutex_);
    // A release is lasting: later requests at the same gate pass straight through.
    released_[gate] = true;
  }
  changed_.notify_all();
}

void FakeHttps::hold(const std::string& gate) {
  std::unique_lock lock(mutex_);
  // A count rather than a flag, since several requests can wait at one gate. The notification is
  // for wait_held(), which watches this number.
  ++held_[gate];
  changed_.notify_all();
  changed_.wait(lock, [&] { return stopping_ || released_[gate]; });
  --held_[gate];
}

void FakeHttps::answer(const httplib::Request& req, httplib::Response& res) {
  LoggedRequest logged{req.method, req.target, {}, req.body};
  for (const auto& [k, v] : req.headers) logged.headers.emplace_back(k, v);
  Handler handler;
  {
    // The handler is copied out and called after the lock is gone, so it may itself call route()
    // or requests(), and a slow one does not block other requests.
    std::lock_guard lock(mutex_);
    log_.push_back(logged);
    auto it = routes_.find(req.path);
    if (it != routes_.end()) handler = it->second;
  }
  // httplib compresses some content types by itself when the client accepts gzip; a scripted
  // body is to go out exactly as the test wrote it, so the fake forgets the offer once logged.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");

  FakeReply reply;
  if (handler) reply = handler(logged);
  else {
    reply.status = 404;
    reply.body = "no route for " + req.path;
  }
  // Nothing has been sent yet, so the client waits without even a status line; a part's gate, by
  // contrast, holds after the head.
  if (!reply.gate.empty()) hold(reply.gate);

  res.status = reply.status;
  std::string content_type = "text/plain";
  for (const auto& [k, v] : reply.headers) {
    if (same_name(k, "Content-Type")) content_type = v;
    else res.set_header(k, v);
  }

  // The first body form that applies wins: generated, then parts, then the plain body. The gzip,
  // close_after and no_content_type settings matter for the last of these alone.
  if (reply.generated > 0) {
    const std::uint64_t total = reply.generated;
    res.set_content_provider(static_cast<std::size_t>(total), content_type,
                             [this, buf = std::string()](size_t offset, size_t length, httplib::DataSink& sink) mutable {
                               // The library calls again with a higher offset until the total is
                               // reached. A body of 150,000 bytes goes out as 65,536, 65,536 and
                               // 18,928.
                               std::size_t n = std::min<std::size_t>(length, 64 * 1024);
                               fill_pattern(buf, offset, n);
                               if (!sink.write(buf.data(), n)) return false;
                               generated_sent_ += n;
                               return true;
                             });
    return;
  }
  if (!reply.parts.empty() || reply.close_after_parts) {
    // The parts and the position outlive this function, and shared pointers keep them common to
    // any copies made of the provider.
    auto parts = std::make_shared<std::vector<FakeReply::Part>>(std::move(reply.parts));
    auto next = std::make_shared<std::size_t>(0);
    const bool break_off = reply.close_after_parts;
    res.set_chunked_content_provider(content_type, [this, parts, next, break_off](size_t, httplib::DataSink& sink) {
      // Returning false drops the connection without the final chunk, which a client sees as a
      // truncated body; done() sends that chunk. With no parts at all, the break comes right after
      // the head.
      if (*next == parts->size()) {
        if (break_off) return false;
        sink.done();
        return true;
      }
      const auto& part = (*parts)[(*next)++];
      if (part.delay.count() > 0) std::this_thread::sleep_for(part.delay);
      if (!part.gate.empty()) hold(part.gate);
      return sink.write(part.data.data(), part.data.size());
    });
    return;
  }

  std::string body = reply.gzip ? gzip(reply.body) : reply.body;
  if (reply.gzip) res.set_header("Content-Encoding", "gzip");
  if (reply.close_after) {
    auto shared = std::make_shared<std::string>(std::move(body));
    // Counted in bytes as sent, so after compression when gzip is set. With a body of 10 and a cut
    // of 4, the header announces 10, four bytes go out and the next call returns false.
    const std::size_t cut = std::min(*reply.close_after, shared->size());
    res.set_content_provider(shared->size(), content_type,
                             [shared, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= cut) return false;
                               std::size_t n = std::min(length, cut - offset);
                               return sink.write(shared->data() + offset, n);
                             });
    return;
  }
  if (reply.no_content_type) {
    res.body = std::move(body);
    return;
  }
  res.set_content(body, content_type);
}

}  // namespace qd::test
