#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/io.h"

namespace oxel::testing {

// A TCP proxy on a loopback port of its own that passes every connection on
// to one target port and holds each piece of data `delay` in either
// direction before passing it on, so that a request and its answer cost a
// round trip of twice that: a distant server, on loopback. Bytes keep their
// order; a close on one side reaches the other after the same delay.
//
// The client's connect() is over at once, as on loopback; with
// `connectsCost`, what the client sends first waits a round trip more, as
// behind the TCP handshake with a distant server.
class DelayingProxy {
 public:
  static Result<std::unique_ptr<DelayingProxy>> start(int targetPort, std::chrono::milliseconds delay,
                                                      bool connectsCost = false);
  ~DelayingProxy();
  DelayingProxy(const DelayingProxy&) = delete;
  DelayingProxy& operator=(const DelayingProxy&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  std::size_t connections() const { return accepted_; }

 private:
  struct Link;
  DelayingProxy(UniqueFd listener, int port, int targetPort, std::chrono::milliseconds delay, bool connectsCost);
  void acceptLoop();

  UniqueFd listener_;
  int port_;
  int targetPort_;
  std::chrono::milliseconds delay_;
  bool connectsCost_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;  // guards links_
  std::list<std::unique_ptr<Link>> links_;
};

}  // namespace oxel::testing
