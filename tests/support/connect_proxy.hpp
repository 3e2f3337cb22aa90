#pragma once
// A loopback HTTP proxy that only tunnels: CONNECT to a host name it knows goes to that name's
// port on 127.0.0.1, anything else is refused (403, or 405 for a method other than CONNECT).
// Every CONNECT is recorded, so a test sees which name the client asked for. Its tunnel reply
// carries "X-Tunnel: open", so a test can tell whether that reply leaked into a response.
// Started with a certificate, it is an HTTPS proxy: its clients speak TLS to it first.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "support/test_ca.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace qd::test {

class ConnectProxy {
 public:
  struct Connect {
    std::string authority;  // "host:port" as the client sent it
    bool tunnelled;         // false: refused
  };

  // Host names (lower case) to the loopback ports their tunnels end at.
  static Result<std::unique_ptr<ConnectProxy>> start(std::map<std::string, std::uint16_t> hosts);
  // The same, behind TLS with this certificate (issued for 127.0.0.1).
  static Result<std::unique_ptr<ConnectProxy>> start_tls(std::map<std::string, std::uint16_t> hosts,
                                                         const Certificate& cert);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" ("https://" behind TLS), the form https_proxy takes.
  std::string url() const;
  std::vector<Connect> connects() const;

 private:
  ConnectProxy() = default;
  void accept_loop();
  void serve(int client);

  std::map<std::string, std::uint16_t> hosts_;
  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  int wake_read_ = -1;   // becomes readable (closed) when the proxy ends, to wake every poll
  int wake_write_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> tunnels_;
  std::vector<Connect> connects_;
};

}  // namespace qd::test
