#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/io.h"

namespace oxel::testing {

// An HTTP proxy on a loopback port of its own, as a local corporate proxy
// is: it opens a CONNECT tunnel to whatever host and port a client names
// (resolved as any program here resolves names) and answers every other
// request 502 without passing it on. It counts every byte clients sent it,
// tunnelled or not, and the tunnels it opened.
class TunnelProxy {
 public:
  static Result<std::unique_ptr<TunnelProxy>> start();
  ~TunnelProxy();
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  std::size_t received() const { return received_; }
  std::size_t tunnels() const { return tunnels_; }

 private:
  struct Client {
    UniqueFd fd;
    std::thread thread;
  };
  TunnelProxy(UniqueFd listener, int port);
  void acceptLoop();
  void serve(int client);
  // Reads up to the end of a request's head; what came after it stays in
  // `head` behind the blank line. Empty when the client hung up first.
  std::string readHead(int client);
  void relay(int client, int target);

  UniqueFd listener_;
  int port_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> received_{0};
  std::atomic<std::size_t> tunnels_{0};
  std::thread acceptor_;
  std::mutex mutex_;  // guards clients_
  std::list<Client> clients_;
};

}  // namespace oxel::testing
