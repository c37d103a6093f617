/*
 * Answers TCP clients with whatever bytes a test's callback writes, using one thread per
 * connection. The constructor starts an accepting thread, and each connection thread reads one
 * request before it calls the callback. The destructor raises stopping_ and joins every thread, so
 * a callback has to return once that flag is set.
 */
#include "raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

namespace oxel::testing {

RawServer::RawServer(const std::string& address, Answer answer)
    : answer_(std::move(answer)), listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // The port stays 0, which lets the system pick a free one; getsockname reads it back for the
  // URL.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  socklen_t size = sizeof at;
  if (!listener_.valid() || bind(listener_.get(), reinterpret_cast<sockaddr*>(&at), size) != 0 ||
      listen(listener_.get(), 16) != 0 || getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    return;
  }
  url_ = fmt::format("http://{}:{}", address, ntohs(at.sin_port));
  accepter_ = std::thread([this] { acceptAll(); });
}

RawServer::~RawServer() {
  // The shutdown wakes the blocked accept4, which ends acceptAll. The accepter is joined first
  // because it still adds to connections_.
  stopping_ = true;
  ::shutdown(listener_.get(), SHUT_RDWR);
  if (accepter_.joinable()) accepter_.join();
  for (std::thread& connection : connections_) connection.join();
}

void RawServer::acceptAll() {
  for (int fd; (fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    connections_.emplace_back([this, fd] {
      UniqueFd connection(fd);
      if (readRequest(fd)) answer_(fd, stopping_);
    });
  }
}

bool RawServer::readRequest(int fd) {
  timeval patience{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string head;
  char piece[4096];
  std::size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = read(fd, piece, sizeof piece);
    if (n <= 0) return false;
    received_ += static_cast<std::size_t>(n);
    head.append(piece, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  // Without this header the length stays 0 and no body is awaited; 16 is the length of the
  // searched text.
  if (std::size_t at = head.find("Content-Length: "); at != std::string::npos)
    length = std::stoul(head.substr(at + 16));
  // Body bytes may arrive with the head: of 100 bytes with the blank line at 80, 16 are body
  // already.
  for (std::size_t have = head.size() - end - 4; have < length;) {
    ssize_t n = read(fd, piece, sizeof piece);
    if (n <= 0) return false;
    received_ += static_cast<std::size_t>(n);
    have += static_cast<std::size_t>(n);
  }
  return true;
}

void trickle(int fd, const std::atomic<bool>& stopping, std::string_view piece, std::chrono::milliseconds every,
             int count) {
  for (int sent = 0; !stopping && (count == 0 || sent < count); ++sent) {
    // MSG_NOSIGNAL turns a client's hangup into an error instead of a SIGPIPE that would end the
    // test process.
    if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace oxel::testing
