#include "http2_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/io.h"
#include "connections.h"
#include "find_program.h"

namespace oxel::testing {
namespace {

// A port free a moment ago: nghttpx takes its port from its command line.
int freePort() {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopbackAddress(0);
  socklen_t size = sizeof address;
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The
  // descriptor closes on return, which frees the port for nghttpx.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return -1;
  }
  return ntohs(address.sin_port);
}

bool accepts(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopbackAddress(port);
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

std::optional<std::string> findNghttpx() {
  if (auto found = findProgram("nghttpx")) return found;
  // Tried after PATH, which may lack /usr/sbin for an ordinary user.
  for (const char* path : {"/usr/sbin/nghttpx", "/usr/bin/nghttpx"}) {
    if (access(path, X_OK) == 0) return std::string(path);
  }
  return std::nullopt;
}

Result<std::unique_ptr<Http2Front>> Http2Front::start(const std::string& name, int backendPort,
                                                      const TestCertificate& certificate, const TempDir& dir,
                                                      bool offerHttp2) {
  std::optional<std::string> nghttpx = findNghttpx();
  if (!nghttpx) return fail("nghttpx is not installed (Debian package nghttp2-proxy; scripts/setup installs it)");
  int port = freePort();
  if (port <= 0) return fail(fmt::format("{} front: no free port", name));
  std::string log = dir.file(name + "-front-access.log");
  std::string errors = dir.file(name + "-front-error.log");
  // Through a shell, so that what nghttpx says before it opens its error
  // log lands there too rather than on the test's standard error.
  std::vector<std::string> argv = {
      "/bin/sh",
      "-c",
      "exec \"$@\" 2>>\"$0\"",
      errors,
      *nghttpx,
      "--conf=/dev/null",
      fmt::format("--frontend=127.0.0.1,{}", port),
      fmt::format("--backend=127.0.0.1,{};;proto=http/1.1", backendPort),
      "--workers=1",
      "--no-ocsp",
      "--no-via",
      "--no-server-rewrite",
      "--accesslog-file=" + log,
      "--accesslog-format=$remote_port $alpn $method $path $status",
      "--errorlog-file=" + errors,
      // Windows of the size a busy server advertises: with nghttpx's
      // 64 KiB default for the connection, a few uploads in flight together
      // would wait a round trip for each window update.
      "--frontend-http2-connection-window-size=16M",
      "--frontend-http2-window-size=1M",
      certificate.keyFile,
      certificate.certFile,
  };
  // Before the key and the certificate, which come last.
  if (!offerHttp2) argv.insert(argv.end() - 2, "--npn-list=http/1.1");
  std::unique_ptr<ChildProcess> process;
  try {
    process = std::make_unique<ChildProcess>(argv);
  } catch (const std::exception& e) {
    return fail(fmt::format("{} front: {}", name, e.what()));
  }
  for (int tries = 0; !accepts(port); ++tries) {
    if (tries > 1000) return fail(fmt::format("{} front: nghttpx did not start listening on {}", name, port));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::unique_ptr<Http2Front>(new Http2Front(port, std::move(log), std::move(process)));
}

std::string Http2Front::url() const {
  return fmt::format("https://127.0.0.1:{}", port_);
}

std::size_t Http2Front::connections() const {
  return countConnections(false);
}
std::size_t Http2Front::http2Connections() const {
  return countConnections(true);
}

// The log has one line per request, starting with the client's port and its ALPN protocol. The set
// folds requests that shared a connection: three lines from port 40000 count once. A log that
// cannot be opened counts as zero.
std::size_t Http2Front::countConnections(bool http2Only) const {
  std::set<std::string> ports;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string port, alpn;
    fields >> port >> alpn;
    if (!http2Only || alpn == "h2") ports.insert(port);
  }
  return ports.size();
}

}  // namespace oxel::testing
