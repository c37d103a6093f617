/*
 * Runs a test body in a forked child that has its own network and mount namespaces, and returns
 * the body's text. The parent writes the two replacement files and forks; the child enters the
 * namespaces, runs the body and writes a single text into a pipe. The parent reads that pipe to
 * its end and then reaps the child. Results, set-up errors and caught exceptions all come back
 * through this one pipe.
 */
#include "netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>

#include "process.h"

namespace oxel::testing {
namespace {

constexpr auto kChildLimit = std::chrono::seconds(90);

// Reads errno, so it has to run before another call can change it.
std::string failure(const char* step) {
  return std::string("netns: ") + step + ": " + std::strerror(errno);
}

bool bringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that the write only adds to them; if the read fails, the
  // write is skipped.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return ok;
}

// Everything the child needs before running the body; an error text or empty.
std::string enterPrivateNetwork(const std::string& resolvConf, const std::string& hosts) {
  // This must come before the mounts, which would otherwise cover the files in the parent's
  // namespace too.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return failure("unshare");
  // Keep our bind mounts from leaking back into the parent's mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("making / private");
  if (mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    return failure("bind-mounting /etc/resolv.conf");
  }
  if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return failure("bind-mounting /etc/hosts");
  if (!bringLoopbackUp()) return failure("bringing loopback up");
  return {};
}

void writeAllTo(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// After a set-up error the body is not run and the error text takes its place. Because _exit runs
// no destructors, the TempDir stays for the parent to remove.
[[noreturn]] void runChild(int out, const TempDir& dir, const std::function<std::string()>& body) {
  std::string result = enterPrivateNetwork(dir.file("resolv.conf"), dir.file("hosts"));
  if (result.empty()) {
    try {
      result = body();
    } catch (const std::exception& e) {
      result = std::string("netns: the body threw: ") + e.what();
    }
  }
  writeAllTo(out, result);
  close(out);
  _exit(0);  // skip the parent's exit handlers (GoogleTest's among them)
}

std::string readUntilClosed(int fd, pid_t child) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + kChildLimit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The remaining time is tested first because poll takes a negative timeout as no limit.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      kill(child, SIGKILL);
      return "netns: the child did not finish in time";
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string runInPrivateNetwork(const PrivateNetworkFiles& files, const std::function<std::string()>& body) {
  TempDir dir;
  dir.write("resolv.conf", files.resolvConf);
  dir.write("hosts", files.hosts);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return failure("pipe");
  pid_t child = fork();
  if (child < 0) return failure("fork");
  if (child == 0) {
    close(pipeFds[0]);
    runChild(pipeFds[1], dir, body);
  }
  // While this copy of the write end stays open, the reader cannot see the end of the pipe.
  close(pipeFds[1]);
  std::string text = readUntilClosed(pipeFds[0], child);
  close(pipeFds[0]);
  int status = 0;
  // Reaping comes after reading, since a child with more text than the pipe holds blocks until
  // someone reads it. After a timeout the result has two lines, the second naming signal 9.
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) text += "\nnetns: the child died of signal " + std::to_string(WTERMSIG(status));
  return text;
}

std::string privateNetworkUnavailable() {
  if (geteuid() != 0) return "not running as root";
  std::string probe = runInPrivateNetwork({}, [] { return std::string("ok"); });
  return probe == "ok" ? std::string() : probe;
}

}  // namespace oxel::testing
