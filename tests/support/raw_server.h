#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/io.h"

namespace oxel::testing {

// A plain TCP server on `address` that reads each request's head and body
// and then hands the connection to `answer`, which writes whatever it
// likes: for answers no HTTP server library would send. Counts the bytes of
// requests it received.
class RawServer {
 public:
  using Answer = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  RawServer(const std::string& address, Answer answer);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  const std::string& url() const { return url_; }  // empty when the server could not start
  std::size_t received() const { return received_; }

 private:
  void acceptAll();
  // Reads a request's head and as much body as it declares, with a second's
  // patience for each piece; false when the client sent nothing or hung up.
  bool readRequest(int fd);

  Answer answer_;
  UniqueFd listener_;
  std::string url_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> received_{0};
  std::thread accepter_;
  std::vector<std::thread> connections_;
};

// Writes `piece` every `every` until the client hangs up, the server stops or
// `count` pieces have gone (0: no end).
void trickle(int fd, const std::atomic<bool>& stopping, std::string_view piece, std::chrono::milliseconds every,
             int count = 0);

}  // namespace oxel::testing
