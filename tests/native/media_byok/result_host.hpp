#pragma once
// A loopback HTTPS server standing in for the hosts that serve finished outputs (and, for the
// tests of large replies, for providers: it answers POST as it answers GET). It answers under
// several names (each routed to it by the client's connect-to seam), makes large bodies up as
// they are sent instead of holding them, and logs the Authorization of every request.
#include <cstdint>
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
}

namespace qd::media::testing {

struct HostReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  // The body, or with `length` set its first bytes: the rest, up to `length` bytes in all, is
  // made up as it is sent: `fill` over and over, and `tail` as its last bytes.
  std::string body{};
  std::optional<std::uint64_t> length{};
  // Announces the whole body, then closes the connection after this many bytes.
  std::optional<std::uint64_t> cut_after{};
  // Sends the made-up body in chunks, announcing no length: its size shows only as it arrives.
  bool chunked = false;
  std::string fill = "x";
  std::string tail{};
};

// A made-up body of `length` bytes: `head`, then `fill` repeated, then `tail` (the repeats must
// fit exactly). A JSON text of any size this way costs the server nothing to hold.
HostReply made_up_reply(std::string head, std::string fill, std::string tail, std::uint64_t length);

struct HostRequest {
  std::string host;  // the Host header
  std::string path;
  std::optional<std::string> authorization;
};

class ResultHost {
 public:
  static Result<std::unique_ptr<ResultHost>> start(const test::Certificate& cert);
  ~ResultHost();
  ResultHost(const ResultHost&) = delete;
  ResultHost& operator=(const ResultHost&) = delete;

  std::uint16_t port() const { return port_; }
  // "name:443:127.0.0.1:<port>", for NetOptions::connect_to.
  std::string connect_to(const std::string& name) const;

  // Paths are matched whole, whatever the host name the request came under.
  void route(const std::string& path, HostReply reply);
  std::vector<HostRequest> requests() const;
  void clear_log();
  // Bytes of the bodies served for `path` that the connection took, over all its requests: how
  // much of a made-up reply a client read before it gave up (plus what the sockets' buffers
  // held). A body given whole counts whole.
  std::uint64_t body_bytes_sent(const std::string& path) const;

 private:
  ResultHost() = default;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, HostReply> routes_;
  std::vector<HostRequest> log_;
  std::map<std::string, std::uint64_t> sent_;
};

}  // namespace qd::media::testing
