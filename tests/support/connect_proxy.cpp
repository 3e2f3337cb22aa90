#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>

namespace qd::test {

namespace {

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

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

}  // namespace

Result<std::unique_ptr<ConnectProxy>> ConnectProxy::start(std::map<std::string, std::uint16_t> hosts) {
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
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(proxy->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(proxy->listener_, 64) != 0 ||
      ::getsockname(proxy->listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail("the proxy could not listen");
  proxy->port_ = ntohs(addr.sin_port);
  proxy->acceptor_ = std::thread([raw = proxy.get()] { raw->accept_loop(); });
  return proxy;
}

ConnectProxy::~ConnectProxy() {
  // Closing the write end makes the read end readable in every poll at once.
  if (wake_write_ >= 0) ::close(wake_write_);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> tunnels;
  {
    std::lock_guard lock(mutex_);
    tunnels.swap(tunnels_);
  }
  for (auto& t : tunnels) t.join();
  if (listener_ >= 0) ::close(listener_);
  if (wake_read_ >= 0) ::close(wake_read_);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ConnectProxy::Connect> ConnectProxy::connects() const {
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
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    tunnels_.emplace_back([this, client] { serve(client); });
  }
}

void ConnectProxy::serve(int client) {
  // The request head, up to its blank line; a tunnel's first bytes may follow it at once.
  std::string head;
  char buf[16384];
  std::size_t end = std::string::npos;
  while (end == std::string::npos && head.size() < 16384) {
    pollfd fds[2] = {{client, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, 10000) <= 0 || fds[1].revents) {
      ::close(client);
      return;
    }
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(client);
      return;
    }
    head.append(buf, static_cast<std::size_t>(n));
    end = head.find("\r\n\r\n");
  }
  if (end == std::string::npos) {
    ::close(client);
    return;
  }
  std::string rest = head.substr(end + 4);
  std::string_view line(head);
  line = line.substr(0, line.find("\r\n"));
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
  std::string method(line.substr(0, sp1));
  std::string authority(sp1 == std::string_view::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1));

  if (method != "CONNECT") {
    send_all(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(client);
    return;
  }
  std::string host = authority.substr(0, authority.rfind(':'));
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  auto mapped = hosts_.find(host);
  int upstream = mapped == hosts_.end() ? -1 : connect_loopback(mapped->second);
  {
    std::lock_guard lock(mutex_);
    connects_.push_back(Connect{authority, upstream >= 0});
  }
  if (upstream < 0) {
    send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(client);
    return;
  }
  if (!send_all(client, "HTTP/1.1 200 Connection established\r\nX-Tunnel: open\r\n\r\n") || (!rest.empty() && !send_all(upstream, rest))) {
    ::close(client);
    ::close(upstream);
    return;
  }
  // Both ways until either side closes or the proxy ends.
  for (;;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) done = true;
    }
    if (done) break;
  }
  ::close(client);
  ::close(upstream);
}

}  // namespace qd::test
