/*
 * Manages the threads and sockets of servers that run inside the calling process. Sockets are
 * found by walking the process's own descriptor table and comparing port numbers, so a caller
 * needs only a port, not the descriptor. Each accepted connection gets its own thread; stopping
 * shuts the matching sockets down first and then joins the threads.
 */
#include "connections.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace oxel::testing {
namespace {

// Gives the port in host byte order; another family, such as a Unix socket, gives -1, which
// matches no real port.
int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// The local and peer ports of a connected TCP socket, or {-1, -1}.
std::pair<int, int> socketPorts(int fd) {
  struct stat info{};
  if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return {-1, -1};
  sockaddr_storage local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  // A listening socket has no peer, so getpeername fails and it is reported as {-1, -1}, like a
  // descriptor that is no socket.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    return {-1, -1};
  }
  return {portOf(local), portOf(peer)};
}

// Calls `visit` with each open descriptor of the process until it returns true.
void forEachDescriptor(const std::function<bool(int)>& visit) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which do not parse as numbers, and the descriptor that this walk itself
    // opened.
    if (*end != '\0' || end == entry->d_name || fd == dirfd(dir)) continue;
    if (visit(static_cast<int>(fd))) break;
  }
  closedir(dir);
}

}  // namespace

void ConnectionThreads::enqueue(std::function<void()> serve) {
  std::lock_guard lock(mutex_);
  joinFinished();
  ++accepted_;
  Worker& worker = workers_.emplace_back();
  // The thread holds a reference to its worker's flag, so the worker must stay in place until the
  // thread is joined.
  worker.thread = std::thread([serve = std::move(serve), &done = worker.done] {
    serve();
    done = true;
  });
}

// Runs with the mutex held by enqueue; joining only threads that are done keeps a new connection
// from waiting on one still being served.
void ConnectionThreads::joinFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ConnectionThreads::shutdown() {
  std::lock_guard lock(mutex_);
  // Must precede the joins: a thread blocked reading its connection wakes only once the socket is
  // shut down.
  shutdownConnections(port_);
  for (Worker& worker : workers_) worker.thread.join();
  workers_.clear();
}

// With both ends in this process the order picks one: (8080, 50000) finds the end bound to 8080,
// (50000, 8080) the other.
int findConnection(int localPort, int peerPort) {
  int found = -1;
  forEachDescriptor([&](int fd) {
    if (socketPorts(fd) != std::pair{localPort, peerPort}) return false;
    found = fd;
    return true;
  });
  return found;
}

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

Result<LoopbackListener> listenOnLoopback(std::string_view who) {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel choose a free port, which getsockname below writes back into the
  // address.
  sockaddr_in address = loopbackAddress(0);
  socklen_t size = sizeof address;
  if (!listener.valid() || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener.get(), kListenBacklog) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return fail(std::string(who) + ": cannot listen: " + errnoText(errno));
  }
  return LoopbackListener{std::move(listener), ntohs(address.sin_port)};
}

void widenListenQueue(int localPort) {
  forEachDescriptor([&](int fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    // Accepted connections share the listener's local port; SO_ACCEPTCONN tells them apart.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || portOf(local) != localPort) {
      return false;
    }
    // Listening again on a listening socket only changes its queue.
    ::listen(fd, kListenBacklog);
    return true;
  });
}

void shutdownConnections(int localPort) {
  forEachDescriptor([&](int fd) {
    if (socketPorts(fd).first == localPort) ::shutdown(fd, SHUT_RDWR);
    // Returning false keeps the walk going, so every connection on the port is reached.
    return false;
  });
}

}  // namespace oxel::testing
