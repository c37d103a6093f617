#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/io.h"
#include "net/http.h"
#include "net/http_client.h"

// Requests and peers for the tests of the HTTP client and what it is made of.
namespace oxel::testing {

// A loopback port that completes TCP handshakes (the kernel does that for
// the listen queue) but never accepts, reads or answers: a peer that has
// gone silent at any stage of a request.
class SilentListener {
 public:
  SilentListener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_.get(), 16) != 0 ||
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("SilentListener: cannot listen");
    }
    port_ = ntohs(address.sin_port);
  }
  std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

inline HttpClientOptions plainOptions() {
  HttpClientOptions options;  // no proxies, the system's trust store
  return options;
}

inline HttpRequest get(const std::string& url) {
  return HttpRequest{.method = "GET", .url = url};
}

inline HttpRequest post(const std::string& url, std::string body, std::int64_t length = -1) {
  HttpRequest request{.method = "POST", .url = url, .contentLength = length};
  request.body = RequestBody::fromBytes(std::move(body));
  request.reopenBody = reopenBytes(request.body);
  return request;
}

}  // namespace oxel::testing
