#pragma once

#include <httplib.h>
#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/io.h"

namespace oxel::testing {

// Runs every accepted connection on a thread of its own, so that a stalled
// answer never holds up other clients, and counts the connections. httplib
// hands each accepted socket to exactly one enqueue().
class ConnectionThreads : public httplib::TaskQueue {
 public:
  ConnectionThreads(int port, std::atomic<std::size_t>& accepted) : port_(port), accepted_(accepted) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> serve) override;
  // Called once the server accepts no more: hangs up on every open connection
  // (idle keep-alive ones included) and waits for their threads.
  void shutdown() override;

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void joinFinished();

  int port_;
  std::atomic<std::size_t>& accepted_;
  std::mutex mutex_;
  std::list<Worker> workers_;
};

// The descriptor of this process's connection accepted on `localPort` from
// `peerPort`, or -1. httplib keeps sockets from its handlers; this is how a
// handler reaches its own connection to stall on it or drop it.
int findConnection(int localPort, int peerPort);

// 127.0.0.1 at `port` (0: any free port, for bind).
sockaddr_in loopbackAddress(int port);

// Room in a listen queue for every connection a client opens at once: a
// batch at the widest --jobs opens one per entry to each server together,
// and on a loaded machine the server takes them only gradually.
inline constexpr int kListenBacklog = 1024;

// A socket listening on 127.0.0.1 at a free port, with a queue of
// kListenBacklog connections.
struct LoopbackListener {
  UniqueFd fd;
  int port = 0;
};
// Fails with "WHO: cannot listen: WHY".
Result<LoopbackListener> listenOnLoopback(std::string_view who);

// Gives this process's socket listening on `localPort` a queue of
// kListenBacklog connections. httplib listens with room for 5 only, and the
// kernel drops (and so, for the client, resets) what does not fit.
void widenListenQueue(int localPort);

// Shuts down both directions of every connection accepted on `localPort`.
void shutdownConnections(int localPort);

}  // namespace oxel::testing
