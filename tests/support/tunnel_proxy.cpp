#include "tunnel_proxy.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "connections.h"

namespace oxel::testing {
namespace {

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A connection to "host:port", or an invalid descriptor.
UniqueFd connectTo(std::string_view authority) {
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return UniqueFd();
  std::string host(authority.substr(0, colon));
  std::string port(authority.substr(colon + 1));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return UniqueFd();
  UniqueFd target;
  for (addrinfo* at = found; at != nullptr && !target.valid(); at = at->ai_next) {
    UniqueFd fd(socket(at->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.valid() && connect(fd.get(), at->ai_addr, at->ai_addrlen) == 0) target = std::move(fd);
  }
  freeaddrinfo(found);
  return target;
}

}  // namespace

Result<std::unique_ptr<TunnelProxy>> TunnelProxy::start() {
  auto listener = listenOnLoopback("tunnel proxy");
  if (!listener) return fail(listener.error());
  return std::unique_ptr<TunnelProxy>(new TunnelProxy(std::move(listener->fd), listener->port));
}

TunnelProxy::TunnelProxy(UniqueFd listener, int port) : listener_(std::move(listener)), port_(port) {
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TunnelProxy::~TunnelProxy() {
  stopping_ = true;
  ::shutdown(listener_.get(), SHUT_RDWR);
  acceptor_.join();
  std::lock_guard lock(mutex_);
  for (Client& client : clients_) ::shutdown(client.fd.get(), SHUT_RDWR);
  for (Client& client : clients_) client.thread.join();
}

std::string TunnelProxy::url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

void TunnelProxy::acceptLoop() {
  while (!stopping_) {
    UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    Client& client = clients_.emplace_back();
    client.fd = std::move(fd);
    client.thread = std::thread([this, raw = client.fd.get()] { serve(raw); });
  }
}

std::string TunnelProxy::readHead(int client) {
  std::string head;
  char piece[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(client, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    received_ += static_cast<std::size_t>(n);
    head.append(piece, static_cast<std::size_t>(n));
  }
  return head;
}

void TunnelProxy::serve(int client) {
  std::string head = readHead(client);
  if (head.empty()) return;
  constexpr std::string_view kConnect = "CONNECT ";
  std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  UniqueFd target;
  if (line.starts_with(kConnect)) {
    line.remove_prefix(kConnect.size());
    target = connectTo(line.substr(0, line.find(' ')));
  }
  if (!target.valid()) {
    sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  ++tunnels_;
  if (!sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
  if (!sendAll(target.get(), std::string_view(head).substr(head.find("\r\n\r\n") + 4))) return;
  relay(client, target.get());
}

void TunnelProxy::relay(int client, int target) {
  pollfd ends[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
  char piece[16 * 1024];
  while (!stopping_) {
    if (poll(ends, 2, 100) < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      if (ends[i].revents == 0) continue;
      ssize_t n = ::read(ends[i].fd, piece, sizeof piece);
      if (n <= 0) return;
      if (i == 0) received_ += static_cast<std::size_t>(n);
      if (!sendAll(ends[1 - i].fd, std::string_view(piece, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace oxel::testing
