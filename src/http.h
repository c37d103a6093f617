#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context.h"
#include "error.h"

namespace oxel {

// Whether `name` is non-empty and made only of characters a header name may
// hold.
bool isHeaderName(std::string_view name);

// "content-TYPE" -> "Content-Type": the first letter and every letter after
// a hyphen in upper case, the rest in lower case. A name holding a character
// that no header name may hold is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

// Header fields in the order they were added, under their canonical names.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string_view name, std::string value);
  // Replaces every value of the name with this one.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  bool has(std::string_view name) const;
  // The first value of the name, if any.
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// The bytes a request sends: none, bytes held in memory, or an open
// descriptor read from its current position as the transfer goes (never read
// into memory whole). A descriptor is borrowed: the body never closes it.
class RequestBody {
 public:
  RequestBody() = default;
  static RequestBody fromBytes(std::string bytes);
  static RequestBody fromFd(int fd);

  bool present() const { return bytes_ != nullptr || fd_ >= 0; }
  // Up to `size` further bytes; 0 at the end.
  Result<std::size_t> read(char* into, std::size_t size);

 private:
  std::shared_ptr<const std::string> bytes_;
  std::size_t offset_ = 0;
  int fd_ = -1;
};

// Rewinds a body and hands it out again, for a send that has to be repeated
// (a redirect that keeps the body, a retry on a fresh connection, a retry
// with new credentials).
using BodyReopener = std::function<Result<RequestBody>()>;

// Told how many bytes of the body have gone out so far, as the transfer goes,
// on the client's own transfer thread while the caller waits. A repeated send
// counts afresh.
using BodyProgress = std::function<void(std::int64_t sent)>;

// The re-opener of bytes in memory: the same bytes from their start.
BodyReopener reopenBytes(const RequestBody& body);
// The re-opener of an open file: seeks it back to offset 0 and hands out the
// same descriptor again. The outcome of the seek is not examined: a file
// that cannot seek has failed long before a repeated send.
BodyReopener reopenFromStart(int fd);

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  HttpHeaders headers{};
  RequestBody body{};
  BodyReopener reopenBody{};  // empty: the body can be sent only once
  // The length declared for the body; -1 declares none, so that a body goes
  // out chunked on HTTP/1.1.
  std::int64_t contentLength = -1;
  // Keep at most this many bytes of the response body (0: all of it); the
  // transfer stops once that many have arrived.
  std::size_t maxResponseBytes = 0;
  BodyProgress onBodySent{};  // empty: nobody is watching
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  std::int64_t contentLength = -1;  // as the server declared it; -1 when it did not
};

// Proxy URLs by the scheme of the request, and the hosts reached directly.
// Loopback hosts are always reached directly.
struct ProxySettings {
  std::string http{};
  std::string https{};
  std::string noProxy{};

  // HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each in upper or lower case (upper
  // case first).
  static ProxySettings fromEnvironment();
};

struct HttpClientOptions {
  std::chrono::milliseconds connectTimeout{30000};  // name lookup, connection and TLS handshake in all
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  std::chrono::milliseconds totalTimeout{0};  // a whole request including redirects; 0: no limit
  std::chrono::seconds idleTimeout{90};       // an idle connection older than this is not reused
  long maxIdleConnections = 100;
  std::string userAgent;  // sent when a request names none itself; empty: none
  // Trust store: a bundle file and a directory of certificates; empty
  // leaves the system's default in place.
  std::string caFile;
  std::string caPath;
  ProxySettings proxy;
  // "host:port:address" entries that bypass name lookup (for loopback tests).
  std::vector<std::string> resolve;

  // The defaults, with the trust store from SSL_CERT_FILE and SSL_CERT_DIR
  // and the proxies from the environment.
  static HttpClientOptions fromEnvironment();
};

// An HTTP client that keeps its connections open between requests to the
// same host and reuses them. Certificates are always verified. Redirects are
// followed, at most 10: 307 and 308 repeat the method and the body (taken
// again through the re-opener), 301, 302 and 303 after a POST become a GET
// without a body, and a redirect to another host, port or scheme drops the
// Authorization header. Requests from several threads run side by side:
// those to a host that speaks HTTP/2 (over TLS, by ALPN) share one
// connection, and over HTTP/1.1 each request in flight holds a connection of
// its own, kept alive for the next.
//
// A failure reads `Post "URL": cause`. A cancelled context ends a request at
// any stage with the cause "context canceled" (ErrorCode::Canceled); a name
// that does not resolve has the cause "lookup HOST: no such host"
// (ErrorCode::HostNotFound).
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = HttpClientOptions::fromEnvironment());
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpResponse> perform(const Context& context, const HttpRequest& request);

 private:
  struct Pool;
  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// The process-wide client, created on first use.
HttpClient& defaultHttpClient();

// "POST" -> "Post", as failures name the method.
std::string methodForMessages(std::string_view method);

// The URL with the password of any user information replaced by "xxxxx".
std::string redactUrl(std::string_view url);

}  // namespace oxel
