#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "process.h"
#include "test_ca.h"

namespace oxel::testing {

// A TLS front speaking HTTP/2 (and HTTP/1.1, by ALPN) on a loopback port of
// its own, passing every request on to one plain-HTTP backend: nghttpx, as
// a real deployment puts a proxy before its servers. It logs each request
// with the client's port, so a test can count the connections a client
// opened to it and see which protocol each spoke.
class Http2Front {
 public:
  // Starts a front for `backendPort` with the certificate's key; fails when
  // nghttpx is not installed or does not come up. Without `offerHttp2` it
  // speaks HTTP/1.1 alone, for measuring what HTTP/2 changes over TLS.
  static Result<std::unique_ptr<Http2Front>> start(const std::string& name, int backendPort,
                                                   const TestCertificate& certificate, const TempDir& dir,
                                                   bool offerHttp2 = true);
  ~Http2Front() = default;
  Http2Front(const Http2Front&) = delete;
  Http2Front& operator=(const Http2Front&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT".
  std::string url() const;
  // Client connections that carried at least one request so far, and of
  // those the ones that spoke HTTP/2.
  std::size_t connections() const;
  std::size_t http2Connections() const;

 private:
  Http2Front(int port, std::string log, std::unique_ptr<ChildProcess> process)
      : port_(port), log_(std::move(log)), process_(std::move(process)) {}
  std::size_t countConnections(bool http2Only) const;

  int port_;
  std::string log_;
  std::unique_ptr<ChildProcess> process_;
};

// Where nghttpx is installed, if it is.
std::optional<std::string> findNghttpx();

}  // namespace oxel::testing
