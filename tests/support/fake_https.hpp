#pragma once
// A scripted HTTPS server on 127.0.0.1 (an ephemeral port) for the client's tests and the
// modules that talk to remote services. Each path gets a reply; every request is logged with
// its method, target, headers and body before it is answered.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "support/test_ca.hpp"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace qd::test {

struct FakeReply {
  int status = 200;
  // Sent as given; a Content-Type here is the body's (else text/plain).
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // The body goes out gzip-compressed, with Content-Encoding: gzip.
  bool gzip = false;
  // The body is announced whole (Content-Length) and the connection closed after this many
  // of its bytes.
  std::optional<std::size_t> close_after{};
  // A chunked body instead of `body`: each part sent after its delay.
  struct Part {
    std::chrono::milliseconds delay{0};
    std::string data{};
    // Held at this gate before it is sent (after the head and the parts before it have gone
    // out), until release(gate) or the server's end: a peer that goes quiet mid-reply.
    std::string gate{};
  };
  std::vector<Part> parts{};
  bool close_after_parts = false;  // the chunked body breaks off instead of ending
  // A generated body of this many bytes (a repeating digit pattern) instead of `body`.
  std::uint64_t generated = 0;
  // Held at this gate before answering, until release(gate) or the server's end.
  std::string gate{};
  // An empty body goes out with no Content-Type header at all (the server library names one for
  // any other body).
  bool no_content_type = false;
};

// The bytes a reply with `generated = n` sends, for a test to compare what arrived with.
std::string generated_body(std::uint64_t n);

struct LoggedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header, names compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeHttps {
 public:
  using Handler = std::function<FakeReply(const LoggedRequest&)>;

  // Serves `cert` on 127.0.0.1 at a free port. Paths without a route answer 404.
  static Result<std::unique_ptr<FakeHttps>> start(const Certificate& cert);
  ~FakeHttps();
  FakeHttps(const FakeHttps&) = delete;
  FakeHttps& operator=(const FakeHttps&) = delete;

  std::uint16_t port() const { return port_; }

  // The reply for a path (without the query), whatever the method.
  void route(const std::string& path, FakeReply reply);
  void route(const std::string& path, Handler handler);

  std::vector<LoggedRequest> requests() const;
  std::size_t request_count() const;
  // Bytes of generated bodies handed to the connection so far.
  std::uint64_t generated_bytes_sent() const;

  // Waits until a request is held at the gate; false when none came in time.
  bool wait_held(const std::string& gate, std::chrono::milliseconds timeout);
  void release(const std::string& gate);

 private:
  FakeHttps() = default;
  void answer(const httplib::Request& req, httplib::Response& res);
  void hold(const std::string& gate);

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Handler> routes_;
  std::vector<LoggedRequest> log_;
  std::map<std::string, int> held_;
  std::map<std::string, bool> released_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> generated_sent_{0};
};

}  // namespace qd::test
