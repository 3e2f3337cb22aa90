/*
 * Runs one accepting thread and one thread per client, and a single pipe wakes them all at the
 * end. Starting the proxy binds the listener and launches the accept loop, which hands each socket
 * to serve; that reads the request head, looks up the host, records the attempt and then copies
 * bytes both ways. The host map is filled before the first thread starts and is only read
 * afterwards, while the mutex guards the thread list and the recorded connects. The destructor
 * must stop the acceptor before it collects the tunnels, since the accept loop adds to that list.
 */
#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>

namespace qd::test {

namespace {

// send may take only part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL turns a
// vanished peer into a false result instead of a SIGPIPE. After false, an unknown part may already
// have gone out.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns a connected socket that the caller must close, or -1.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The client's side of a connection: the socket itself, or TLS over it.
class ClientSide {
 public:
  // Takes over both the descriptor and the TLS session; a null session means plain TCP.
  ClientSide(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~ClientSide() {
    if (ssl_) {
      // The closing notice travels over the socket, so the session is shut down and freed before
      // the descriptor is closed.
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  // A copy would close the descriptor and free the session a second time.
  ClientSide(const ClientSide&) = delete;
  ClientSide& operator=(const ClientSide&) = delete;

  int fd() const { return fd_; }
  // Bytes TLS has already read off the socket, which a poll of the socket would not show.
  bool buffered() const { return ssl_ && SSL_pending(ssl_) > 0; }
  // Callers must treat 0 and below as the end: the plain socket gives 0 for an orderly close,
  // while TLS folds closes and errors into -1.
  ssize_t recv(char* buf, std::size_t size) {
    if (!ssl_) return ::recv(fd_, buf, size, 0);
    const int n = SSL_read(ssl_, buf, static_cast<int>(size));
    return n > 0 ? n : -1;
  }
  bool send(std::string_view data) {
    if (!ssl_) return send_all(fd_, data);
    while (!data.empty()) {
      const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Returns a context that the caller must free, or null if either PEM text does not load or the key
// does not fit the certificate.
SSL_CTX* server_context(const Certificate& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return nullptr;
  // These memory BIOs read the certificate's own bytes without copying them, so they must not
  // outlive it; both are freed below, once the objects are parsed.
  BIO* cert_bio = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  X509* x509 = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cert_bio);
  BIO_free(key_bio);
  // The certificate goes in first, so that setting the key also checks that the two belong
  // together. The context takes its own references, which is why both objects are freed below on
  // success as well.
  const bool ok = x509 && key && SSL_CTX_use_certificate(ctx, x509) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(x509);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

Result<std::unique_ptr<ConnectProxy>> ConnectProxy::start_tls(std::map<std::string, std::uint16_t> hosts,
                                                              const Certificate& cert) {
  // The certificate is loaded before anything is started, so a bad one costs no socket or thread.
  SSL_CTX* ctx = server_context(cert);
  if (!ctx) return fail("the proxy's certificate does not load");
  auto proxy = start(std::move(hosts));
  if (!proxy) {
    // No proxy took the context, so it is freed here; once stored in tls_, the destructor frees
    // it.
    SSL_CTX_free(ctx);
    return proxy;
  }
  (*proxy)->tls_ = ctx;  // read only by connections accepted from now on
  return proxy;
}

Result<std::unique_ptr<ConnectProxy>> ConnectProxy::start(std::map<std::string, std::uint16_t> hosts) {
  // The constructor is private, so make_unique cannot be used. On an early return below, the
  // destructor cleans up the half-built proxy: descriptors still at -1 are skipped and an
  // unstarted thread is not joined.
  std::unique_ptr<ConnectProxy> proxy(new ConnectProxy());
  proxy->hosts_ = std::move(hosts);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("no pipe for the proxy");
  proxy->wake_read_ = fds[0];
  proxy->wake_write_ = fds[1];
  proxy->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (proxy->listener_ < 0) return fail("no socket for the proxy");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose a free port; getsockname then writes the chosen one into addr.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(proxy->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(proxy->listener_, 64) != 0 ||
      ::getsockname(proxy->listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail("the proxy could not listen");
  proxy->port_ = ntohs(addr.sin_port);
  // The thread starts last, when the hosts, the port and the descriptors are set. It holds the raw
  // pointer, which stays valid when the unique_ptr is moved to the caller.
  proxy->acceptor_ = std::thread([raw = proxy.get()] { raw->accept_loop(); });
  return proxy;
}

ConnectProxy::~ConnectProxy() {
  // Closing the write end makes the read end readable in every poll at once.
  if (wake_write_ >= 0) ::close(wake_write_);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> tunnels;
  {
    // The threads are moved out under the lock but joined without it: a tunnel may still need the
    // mutex to record its CONNECT, and joining while holding it would deadlock.
    std::lock_guard lock(mutex_);
    tunnels.swap(tunnels_);
  }
  for (auto& t : tunnels) t.join();
  // Closed only after every thread has ended, since they poll these descriptors and a freed number
  // could be reused by another socket.
  if (listener_ >= 0) ::close(listener_);
  if (wake_read_ >= 0) ::close(wake_read_);
  if (tls_) SSL_CTX_free(tls_);
}

std::string ConnectProxy::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<ConnectProxy::Connect> ConnectProxy::connects() const {
  // The caller gets a copy taken under the lock, as tunnels may still be appending.
  std::lock_guard lock(mutex_);
  return connects_;
}

void ConnectProxy::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event counts here, because a closed write end is reported as a hang-up and not as
    // readable data. It is checked before the listener, so no new client is taken once the proxy
    // is ending.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    // Finished threads stay in the list until the destructor joins them.
    tunnels_.emplace_back([this, client] { serve(client); });
  }
}

void ConnectProxy::serve(int client_fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    // TLS writes with write(2), which raises SIGPIPE on a client that has gone; blocked on this
    // thread, the write fails instead.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // A client that never finishes its handshake must not hold the proxy's end.
    timeval limit{10, 0};
    ::setsockopt(client_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssl = SSL_new(tls_);
    // Freeing the session does not close a descriptor set with SSL_set_fd, so a failed handshake
    // closes the socket separately. After this point ClientSide does both.
    if (!ssl || SSL_set_fd(ssl, client_fd) != 1 || SSL_accept(ssl) != 1) {
      if (ssl) SSL_free(ssl);
      ::close(client_fd);
      return;
    }
  }
  ClientSide client(client_fd, ssl);
  // The request head, up to its blank line; a tunnel's first bytes may follow it at once.
  std::string head;
  char buf[16384];
  std::size_t end = std::string::npos;
  while (end == std::string::npos && head.size() < 16384) {
    if (!client.buffered()) {
      pollfd fds[2] = {{client.fd(), POLLIN, 0}, {wake_read_, POLLIN, 0}};
      // Each wait lasts at most 10 seconds, and the end of the proxy cuts it short.
      if (::poll(fds, 2, 10000) <= 0 || fds[1].revents) return;
    }
    ssize_t n = client.recv(buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
    // The search covers everything read so far, so a blank line split between two reads is still
    // found.
    end = head.find("\r\n\r\n");
  }
  if (end == std::string::npos) return;
  // Bytes beyond the blank line already belong to the tunnel and must reach the upstream before
  // anything read later.
  std::string rest = head.substr(end + 4);
  std::string_view line(head);
  line = line.substr(0, line.find("\r\n"));
  // For "CONNECT a.test:443 HTTP/1.1" the spaces are at 7 and 18, so the authority is the 10
  // characters from 8. Without a second space it runs to the end of the line; without any, the
  // method is the whole line and the authority is empty.
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
  std::string method(line.substr(0, sp1));
  std::string authority(sp1 == std::string_view::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1));

  if (method != "CONNECT") {
    client.send("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // The requested port is dropped, since the map alone decides where the tunnel ends: "A.test:443"
  // is looked up as "a.test".
  std::string host = authority.substr(0, authority.rfind(':'));
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  auto mapped = hosts_.find(host);
  // An unknown name and a failed connection both give -1, so the client sees the same 403 for
  // either.
  int upstream = mapped == hosts_.end() ? -1 : connect_loopback(mapped->second);
  {
    // Recorded before the reply goes out, so a test that has seen the answer also finds its entry.
    // The lock ends before any sending, which could block.
    std::lock_guard lock(mutex_);
    connects_.push_back(Connect{authority, upstream >= 0});
  }
  if (upstream < 0) {
    client.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (!client.send("HTTP/1.1 200 Connection established\r\nX-Tunnel: open\r\n\r\n") ||
      (!rest.empty() && !send_all(upstream, rest))) {
    ::close(upstream);
    return;
  }
  // Both ways until either side closes or the proxy ends.
  for (;;) {
    // Bytes already decrypted would not wake the poll, so they are forwarded first and the
    // upstream waits for a later round.
    bool from_client = client.buffered();
    bool from_upstream = false;
    if (!from_client) {
      pollfd fds[3] = {{client.fd(), POLLIN, 0}, {upstream, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents) break;
      // Hang-ups and errors count as readable too; the read that follows then reports the end.
      from_client = fds[0].revents != 0;
      from_upstream = fds[1].revents != 0;
    }
    if (from_client) {
      ssize_t n = client.recv(buf, sizeof buf);
      // The length is tested before the cast, so a negative result never becomes a huge size. Each
      // piece is sent completely before the next read, which lets both directions share one
      // buffer.
      if (n <= 0 || !send_all(upstream, std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
    if (from_upstream) {
      ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
      if (n <= 0 || !client.send(std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
  }
  ::close(upstream);
}

}  // namespace qd::test
