/*
 * Relays loopback TCP connections to one target port and passes every piece of data on late. One
 * thread accepts clients, connects to the target for each and hands both sockets to a Link, whose
 * thread runs a DelayedPipe per direction. In a pipe, one thread reads and stamps pieces with a
 * due time while another waits for that time and writes. The end of a stream travels through the
 * same queue as its data.
 */
#include "delaying_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <string>

#include "connections.h"

namespace oxel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Nagle's algorithm could hold a small write back until earlier data is acknowledged, which would
// add to the delay imposed here.
void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One direction of a connection: what was read from one socket, each piece
// with the time it may be written to the other. An empty piece is the
// reading side's end. Nothing is taken to have left before `opened`.
class DelayedPipe {
 public:
  DelayedPipe(int from, int to, std::chrono::milliseconds delay, Clock::time_point opened)
      : from_(from), to_(to), delay_(delay), opened_(opened) {}

  // Reads on the calling thread and writes on a second one. The writer is sure to finish, because
  // readLoop queues an empty piece before it returns.
  void run() {
    std::thread writer([this] { writeLoop(); });
    readLoop();
    writer.join();
  }

 private:
  struct Piece {
    Clock::time_point due;
    std::string bytes;
  };

  void readLoop() {
    char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(from_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      push(n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string());
      if (n <= 0) return;
    }
  }

  void push(std::string bytes) {
    std::lock_guard lock(mutex_);
    // With a delay of 50 ms and `opened` 100 ms after the accept, bytes read at 1 ms are due at
    // 150 ms and bytes read at 120 ms at 170 ms.
    pieces_.push_back({std::max(Clock::now(), opened_) + delay_, std::move(bytes)});
    arrived_.notify_one();
  }

  void writeLoop() {
    for (;;) {
      Piece piece;
      {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [this] { return !pieces_.empty(); });
        piece = std::move(pieces_.front());
        pieces_.pop_front();
      }
      // Sleeping without the lock lets the reader go on stamping pieces, so that their delays
      // overlap instead of adding up.
      std::this_thread::sleep_until(piece.due);
      // Closing only the write side of `to_` leaves the opposite direction usable. After a failed
      // write, the shutdown of `from_` also wakes a readLoop blocked in read().
      if (piece.bytes.empty() || !writeAll(piece.bytes)) {
        ::shutdown(to_, SHUT_WR);
        // Whatever still arrives has nowhere to go.
        ::shutdown(from_, SHUT_RD);
        return;
      }
    }
  }

  bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL makes a write to a closed connection fail here instead of raising SIGPIPE,
      // which would end the test process.
      ssize_t n = ::send(to_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  int from_;
  int to_;
  std::chrono::milliseconds delay_;
  Clock::time_point opened_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Piece> pieces_;
};

}  // namespace

// One client connection and its connection to the target, with a pipe each way.
struct DelayingProxy::Link {
  UniqueFd client;
  UniqueFd target;
  std::thread thread;
  std::atomic<bool> done{false};

  // `opened`: when the client's handshake would have been over.
  void run(std::chrono::milliseconds delay, Clock::time_point opened) {
    DelayedPipe up(client.get(), target.get(), delay, opened);
    DelayedPipe down(target.get(), client.get(), delay, opened);
    std::thread upstream([&up] { up.run(); });
    down.run();
    upstream.join();
    done = true;
  }
};

Result<std::unique_ptr<DelayingProxy>> DelayingProxy::start(int targetPort, std::chrono::milliseconds delay,
                                                            bool connectsCost) {
  auto listener = listenOnLoopback("delaying proxy");
  if (!listener) return fail(listener.error());
  return std::unique_ptr<DelayingProxy>(
      new DelayingProxy(std::move(listener->fd), listener->port, targetPort, delay, connectsCost));
}

DelayingProxy::DelayingProxy(UniqueFd listener, int port, int targetPort, std::chrono::milliseconds delay,
                             bool connectsCost)
    : listener_(std::move(listener)), port_(port), targetPort_(targetPort), delay_(delay), connectsCost_(connectsCost) {
  // Started in the body, when the members declared after `acceptor_`, which the loop uses, exist
  // too.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

DelayingProxy::~DelayingProxy() {
  stopping_ = true;
  ::shutdown(listener_.get(), SHUT_RDWR);
  acceptor_.join();
  std::lock_guard lock(mutex_);
  for (auto& link : links_) {
    ::shutdown(link->client.get(), SHUT_RDWR);
    ::shutdown(link->target.get(), SHUT_RDWR);
  }
  // Joined only after all sockets are shut down: a writer may still sleep until its last piece is
  // due, and this way those waits run side by side.
  for (auto& link : links_) link->thread.join();
}

void DelayingProxy::acceptLoop() {
  while (!stopping_) {
    UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const Clock::time_point opened = Clock::now() + (connectsCost_ ? 2 * delay_ : Clock::duration::zero());
    UniqueFd target(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopbackAddress(targetPort_);
    if (connect(target.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) continue;
    noDelay(client.get());
    noDelay(target.get());
    ++accepted_;
    std::lock_guard lock(mutex_);
    // Links that have ended give their threads back.
    for (auto it = links_.begin(); it != links_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = links_.erase(it);
      } else {
        ++it;
      }
    }
    auto& link = links_.emplace_back(std::make_unique<Link>());
    link->client = std::move(client);
    link->target = std::move(target);
    // The raw pointer stays valid because a Link is removed only after its thread has been joined.
    link->thread = std::thread([raw = link.get(), delay = delay_, opened] { raw->run(delay, opened); });
  }
}

}  // namespace oxel::testing
