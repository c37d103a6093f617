#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/reporter.h"
#include "net/http.h"

namespace oxel {

class TransferLoop;

// Proxy URLs by the scheme of the request, and the hosts reached directly.
// Loopback hosts are always reached directly.
struct ProxySettings {
  std::string http{};
  std::string https{};
  std::string noProxy{};

  // HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each in upper or lower case (upper
  // case first).
  static ProxySettings fromEnvironment(const Environment& environment);
};

// The setting that lets credentials go over plain http to a private network.
inline constexpr const char* kPlainHttpPrivateVariable = "OXEL_PLAIN_HTTP_PRIVATE";

struct HttpClientOptions {
  std::chrono::milliseconds connectTimeout{30000};  // name lookup, connection and TLS handshake in all
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  std::chrono::milliseconds totalTimeout{0};  // a whole request including redirects; 0: no limit
  std::chrono::seconds idleTimeout{90};       // an idle connection older than this is not reused
  // Room for a batch's busiest case: 64 entries side by side, each holding a
  // connection to the PDS and one to the instance, all kept for reuse.
  long maxIdleConnections = 128;
  std::string userAgent;  // sent when a request names none itself; empty: none
  // Trust store: a bundle file and a directory of certificates; empty
  // leaves the system's default in place.
  std::string caFile;
  std::string caPath;
  ProxySettings proxy;
  // "host:port:address" entries that bypass name lookup (for loopback tests).
  std::vector<std::string> resolve;
  // Credentials go over plain http only to a loopback address, judged on the
  // address actually connected to and, through a proxy, on every address of
  // the destination as well; with this set also to a private network address
  // (10/8, 172.16/12, 192.168/16, fc00::/7).
  bool plainHttpToPrivateNetwork = false;

  // The defaults, with the trust store from SSL_CERT_FILE and SSL_CERT_DIR,
  // the proxies from the environment, and plain http to a private network
  // from kPlainHttpPrivateVariable set to 1.
  static HttpClientOptions fromEnvironment(const Environment& environment);
};

// An HTTP client that keeps its connections open between requests to the
// same host and reuses them. Certificates are always verified. Redirects are
// followed, at most 10, as followRedirect (net/redirect.h) allows: never from
// https to http, and a request with credentials or a body never to another
// host, port or scheme; the total timeout covers them all. Requests from
// several threads run side by side: those to a host that speaks HTTP/2 (over
// TLS, by ALPN) share one connection, and over HTTP/1.1 each request in flight
// holds a connection of its own, kept alive for the next.
//
// A failure reads `Post "URL": cause`. A cancelled context ends a request at
// any stage with the cause "interrupted" (kCanceled); a name
// that does not resolve has the cause "lookup HOST: no such host"
// (kHostNotFound). A connection that could not be made carries
// kConnectFailed, one that broke before the whole answer arrived
// kConnectionLost; a failure before any of the request went out
// also carries kRequestNotSent.
//
// With a reporter, every request that ends (each call of perform, its
// redirects included) is told to it with its method, its URL as it may be
// shown (loggableUrl), its status or why it has none, and how long it took
// by the clock given with it.
struct RequestLog {
  Reporter* reporter = nullptr;
  const Clock* clock = nullptr;
};

class HttpClient;

// A request that goes on while its sender does other work, on its client's
// transfer loop, and whose answer nobody reads: it is sent for the connection
// it opens, which the requests after it then find ready. It ends with this
// object, at once if it is still on its way, and must not outlive its client.
class BackgroundRequest {
 public:
  ~BackgroundRequest();
  BackgroundRequest(const BackgroundRequest&) = delete;
  BackgroundRequest& operator=(const BackgroundRequest&) = delete;

 private:
  friend class HttpClient;
  struct State;
  explicit BackgroundRequest(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options, RequestLog log = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpResponse> perform(const Context& context, const HttpRequest& request);
  // Sends `request` without waiting for it (see BackgroundRequest), once,
  // redirects not followed; its end is told to the log as any request's is.
  // Nothing when it cannot be started: it was only ever a head start.
  std::unique_ptr<BackgroundRequest> sendInBackground(const Context& context, HttpRequest request);

 private:
  void tell(const HttpRequest& request, const Result<HttpResponse>& response, Clock::TimePoint started) const;

  HttpClientOptions options_;
  RequestLog log_;
  std::unique_ptr<TransferLoop> loop_;
};

}  // namespace oxel
