// The HTTP client on libcurl's multi interface. The transfer loop's multi
// handle owns the connection cache, so it lives as long as the client; every
// request gets an easy handle of its own, and requests from several threads
// run side by side on the loop. Waiting happens in curl_multi_poll with each
// request's context descriptor beside curl's sockets, so cancellation is
// noticed at once whatever the transfer is doing. Redirects are followed
// here, one transfer each, under the policy of net/redirect.h.

#include <curl/curl.h>
#include <sys/socket.h>

#include <chrono>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/duration.h"
#include "base/io.h"
#include "net/dns.h"
#include "net/http.h"
#include "net/http_client.h"
#include "net/redirect.h"
#include "net/transfer_loop.h"

namespace oxel {
namespace {

using Clock = std::chrono::steady_clock;

// Far beyond any header an XRPC server sends, and far below libcurl's own
// bound of 300 KB: a server cannot pad an answer's header without end.
constexpr std::size_t kMaxHeaderBytes = 64u << 10;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

void initCurlOnce() {
  // Thread-safe in this libcurl; done here rather than at start so that a
  // command that makes no request never loads the TLS library's state.
  static const CURLcode kInitialized = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)kInitialized;
}

Status appendTo(List& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return fail("out of memory");
  (void)list.release();
  list.reset(grown);
  return {};
}

std::string noProxyList(const ProxySettings& proxy) {
  if (proxy.noProxy == "*") return "*";
  std::string list = "localhost,127.0.0.0/8,::1";
  if (!proxy.noProxy.empty()) list += "," + proxy.noProxy;
  return list;
}

const std::string& proxyFor(const ProxySettings& proxy, bool secure) {
  return secure ? proxy.https : proxy.http;
}

bool carriesCredentials(const HttpRequest& request) {
  return request.secretBody || request.headers.has("Authorization");
}

// Why credentials may not go over plain http to `address` (named `shown` in
// the message), or nothing when they may.
std::optional<Error> plainHttpRefusal(std::string_view shown, std::string_view address,
                                      const HttpClientOptions& options) {
  const AddressReach reach = reachOf(address);
  if (reach == AddressReach::Loopback) return std::nullopt;
  if (reach == AddressReach::PrivateNetwork && options.plainHttpToPrivateNetwork) return std::nullopt;
  return Error(
      fmt::format("refusing to send credentials over plain http to {}, which is not a loopback address: use "
                  "https, or set {}=1 to allow plain http to a private network address",
                  shown, kPlainHttpPrivateVariable));
}

// A proxy relays a plain-http request in clear to wherever its URL names, so
// the address connected to (the proxy's, judged once connected) says nothing
// of where the credentials end up: the destination is judged here, before
// the proxy gets a byte, on what its name resolves to, as the proxy would
// resolve it. Judged whenever a proxy is set for http, even for a host that
// NO_PROXY exempts: a host reached directly is held to the same addresses.
Status checkProxiedDestination(const Context& context, const HttpRequest& request, const HttpClientOptions& options) {
  const Origin origin = originOf(request.url);
  if (origin.scheme != "http" || !carriesCredentials(request)) return {};
  if (proxyFor(options.proxy, false).empty() || options.proxy.noProxy == "*") return {};
  std::string host = origin.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return {};  // never proxied, and libcurl keeps it on loopback
  if (isIpAddress(host)) {
    if (auto refusal = plainHttpRefusal(host, host, options)) return fail(*refusal);
    return {};
  }
  DnsSettings dns;
  dns.limit = options.connectTimeout;
  auto addresses = lookupAddresses(context, host, dns);
  if (!addresses) {
    if (hasKind(addresses.error(), kCanceled)) return fail(addresses.error());
    return fail(
        wrap(fmt::format("refusing to send credentials over plain http to {}, whose addresses are unknown", host),
             addresses.error()));
  }
  for (const std::string& address : *addresses) {
    if (auto refusal = plainHttpRefusal(fmt::format("{} ({})", host, address), address, options)) {
      return fail(*refusal);
    }
  }
  return {};
}

// A value holding a line break would let one header smuggle in others.
Status checkHeader(const HttpHeaders::Field& field) {
  const auto& [name, value] = field;
  if (!isHeaderName(name)) return fail("invalid header field name");
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return fail(fmt::format("invalid header field value for {}", name));
  }
  return {};
}

// One answer, and where it points when it is a redirect ("" otherwise).
struct Hop {
  HttpResponse response;
  std::string redirectUrl;
};

// One request on its way: the easy handle, everything it points at, and what
// its callbacks collect.
class Transfer {
 public:
  Transfer(const HttpRequest& request, const HttpClientOptions& options, std::chrono::milliseconds timeout)
      : request_(request), options_(options), timeout_(timeout), easy_(curl_easy_init()), body_(request.body) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Status configure();
  CURL* easy() const { return easy_.get(); }
  bool tlsHandshakeOverdue(Clock::time_point now) const {
    return tlsStarted_ && !connectionReady_ && now - *tlsStarted_ > options_.tlsHandshakeTimeout;
  }
  bool stalled(Clock::time_point now) const {
    return request_.stallTimeout.count() > 0 && now - lastMovement_ >= request_.stallTimeout;
  }
  bool answerOverdue(Clock::time_point now) const {
    return request_.answerTimeout.count() > 0 && answerAwaitedSince_ &&
           now - *answerAwaitedSince_ >= request_.answerTimeout;
  }
  Error stallError() const;
  Error answerOverdueError() const;
  Result<Hop> finish(CURLcode code);
  // The failure, marked as one the server cannot have seen when none of the
  // request went out.
  Error marked(Error failure) const;

 private:
  template <class T>
  void set(CURLoption option, T value) {
    CURLcode code = curl_easy_setopt(easy_.get(), option, value);
    if (code != CURLE_OK && setupError_ == CURLE_OK) setupError_ = code;
  }
  void configureConnection();
  void configureCallbacks();
  // Why credentials may not go over this connection, or nothing when they may.
  std::optional<Error> refusedConnection(std::string_view remoteIp) const;
  void configureMethod();
  Status configureHeaders();
  Origin effectiveUrl() const;
  // The bytes the body may still send: what is left of the declared length,
  // or no limit when none is declared.
  std::size_t sendable(std::size_t wanted) const;
  Error causeOf(CURLcode code) const;
  std::string curlText(CURLcode code) const;

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onRead(char* into, std::size_t size, std::size_t count, void* self);
  static int onSeek(void* self, curl_off_t offset, int origin);
  static CURLcode onTlsStart(CURL* easy, void* tlsContext, void* self);
  static int onConnected(void* self, char* remoteIp, char* localIp, int remotePort, int localPort);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int onProgress(void* self, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                        curl_off_t uploaded);
  void moved() { lastMovement_ = Clock::now(); }

  const HttpRequest& request_;
  const HttpClientOptions& options_;
  std::chrono::milliseconds timeout_;
  Easy easy_;
  List headers_;
  List resolve_;
  CURLcode setupError_ = CURLE_OK;
  RequestBody body_;
  std::int64_t bodySent_ = 0;  // by the current send; a repeated send counts afresh
  std::optional<Error> bodyError_;
  std::optional<Error> refusal_;
  int socketErrno_ = 0;  // why the last socket could not be opened
  HttpResponse response_;
  bool tooLarge_ = false;
  std::size_t headerBytes_ = 0;  // of the current answer
  bool headerTooLarge_ = false;
  // Since when the request has been sent whole and only its answer is
  // awaited; nothing while its body is still going out.
  std::optional<Clock::time_point> answerAwaitedSince_;
  std::optional<Clock::time_point> tlsStarted_;
  bool connectionReady_ = false;
  // Set once a connection is ready and the request is about to go out; it
  // stays set through redirects and resends.
  bool requestStarted_ = false;
  Clock::time_point lastMovement_ = Clock::now();
  curl_off_t seenDownloaded_ = 0;
  curl_off_t seenUploaded_ = 0;
  char errorText_[CURL_ERROR_SIZE] = {};
};

Status Transfer::configure() {
  if (easy_ == nullptr) return fail("out of memory");
  if (!body_.present()) answerAwaitedSince_ = Clock::now();
  // Every transfer sends its body from the first byte.
  if (request_.bodyWatcher != nullptr) request_.bodyWatcher->restart();
  configureConnection();
  configureCallbacks();
  configureMethod();
  if (Status s = configureHeaders(); !s) return s;
  for (const std::string& entry : options_.resolve) {
    if (Status s = appendTo(resolve_, entry); !s) return s;
  }
  set(CURLOPT_RESOLVE, resolve_.get());
  if (setupError_ != CURLE_OK) return fail(fmt::format("setting up the request: {}", curl_easy_strerror(setupError_)));
  return {};
}

void Transfer::configureConnection() {
  const bool secure = equalsIgnoringAsciiCase(request_.url.substr(0, 8), "https://");
  set(CURLOPT_URL, request_.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_QUICK_EXIT, 1L);  // a cancelled name lookup must not be waited for
  set(CURLOPT_ERRORBUFFER, errorText_);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  // A declared length past the cap fails before any of the body is read.
  if (request_.maxResponseBytes > 0) {
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request_.maxResponseBytes));
  }
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idleTimeout.count()));
  // libcurl sends a request again on its own when a reused connection turns
  // out dead; on a connection of its own a request goes out once.
  if (request_.atMostOnce) set(CURLOPT_FRESH_CONNECT, 1L);
  // Requests that start together wait for the first connection's ALPN
  // answer rather than each opening its own: over HTTP/2 they then share it.
  if (secure) set(CURLOPT_PIPEWAIT, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!options_.caFile.empty()) {
    set(CURLOPT_CAINFO, options_.caFile.c_str());
    set(CURLOPT_PROXY_CAINFO, options_.caFile.c_str());
  }
  if (!options_.caPath.empty()) {
    set(CURLOPT_CAPATH, options_.caPath.c_str());
    set(CURLOPT_PROXY_CAPATH, options_.caPath.c_str());
  }
  // Setting the proxy, even to nothing, also keeps libcurl from reading the
  // environment on its own (it ignores the upper-case HTTP_PROXY).
  const ProxySettings& proxy = options_.proxy;
  set(CURLOPT_PROXY, proxyFor(proxy, secure).c_str());
  set(CURLOPT_NOPROXY, noProxyList(proxy).c_str());
}

void Transfer::configureCallbacks() {
  set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_READFUNCTION, &Transfer::onRead);
  set(CURLOPT_READDATA, this);
  set(CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
  set(CURLOPT_SEEKDATA, this);
  set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::onTlsStart);
  set(CURLOPT_SSL_CTX_DATA, this);
  set(CURLOPT_PREREQFUNCTION, &Transfer::onConnected);
  set(CURLOPT_PREREQDATA, this);
  set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, this);
  if (request_.onBodySent || request_.stallTimeout.count() > 0) {
    set(CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    set(CURLOPT_XFERINFODATA, this);
    set(CURLOPT_NOPROGRESS, 0L);
  }
}

void Transfer::configureMethod() {
  const std::string& method = request_.method;
  bool hasBody = body_.present();
  auto length = static_cast<curl_off_t>(hasBody ? request_.contentLength : 0);
  if (method == "GET" && !hasBody) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    // A plain POST (not a custom method) is what lets 301, 302 and 303 turn
    // it into a GET on the redirect.
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, length);
  } else {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
    if (hasBody) {
      set(CURLOPT_UPLOAD, 1L);
      set(CURLOPT_INFILESIZE_LARGE, length);
    }
  }
}

Status Transfer::configureHeaders() {
  const HttpHeaders& headers = request_.headers;
  for (const HttpHeaders::Field& field : headers.fields()) {
    if (Status s = checkHeader(field); !s) return s;
    // "Name;" is how libcurl is told to send a header with an empty value.
    std::string line = field.second.empty() ? field.first + ";" : field.first + ": " + field.second;
    if (Status s = appendTo(headers_, line); !s) return s;
  }
  std::vector<std::string> extra;
  if (!headers.has("User-Agent") && !options_.userAgent.empty()) extra.push_back("User-Agent: " + options_.userAgent);
  // libcurl's own defaults that a request must not carry unasked: "Accept:
  // */*", a form Content-Type on every POST, and "Expect: 100-continue",
  // which would hold a large body back until the server answers or a second
  // has passed.
  if (!headers.has("Accept")) extra.emplace_back("Accept:");
  if (!headers.has("Content-Type")) extra.emplace_back("Content-Type:");
  extra.emplace_back("Expect:");
  for (const std::string& line : extra) {
    if (Status s = appendTo(headers_, line); !s) return s;
  }
  set(CURLOPT_HTTPHEADER, headers_.get());
  return {};
}

std::size_t Transfer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t n = size * count;
  t->moved();
  std::size_t cap = t->request_.maxResponseBytes;
  std::string& body = t->response_.body;
  if (cap > 0 && body.size() + n > cap) {
    t->tooLarge_ = true;
    return 0;  // stops the transfer: nothing past the cap is read
  }
  body.append(data, n);
  return n;
}

std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t n = size * count;
  t->moved();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 100 or a redirect): only the
    // last one's header and body are the answer.
    t->response_.headers = HttpHeaders();
    t->response_.body.clear();
    t->headerBytes_ = 0;
  }
  t->headerBytes_ += n;
  if (t->headerBytes_ > kMaxHeaderBytes) {
    t->headerTooLarge_ = true;
    return 0;  // stops the transfer
  }
  if (line.starts_with("HTTP/")) return n;
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = trimBlanks(line.substr(colon + 1));
  t->response_.headers.add(line.substr(0, colon), std::string(value));
  return n;
}

std::size_t Transfer::sendable(std::size_t wanted) const {
  std::int64_t declared = request_.contentLength;
  if (declared < 0) return wanted;
  return static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(wanted), declared - bodySent_));
}

// A body sends exactly its declared length: bytes past it would reach the
// server as the start of a next request on the same connection, and one that
// ends short would leave the server waiting for the rest. Aborting the
// transfer also closes its connection, which is then never reused.
std::size_t Transfer::onRead(char* into, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t wanted = t->sendable(size * count);
  if (wanted == 0) {
    t->answerAwaitedSince_ = Clock::now();
    return 0;
  }
  auto n = t->body_.read(into, wanted);
  if (!n) {
    t->bodyError_ = n.error();
    return CURL_READFUNC_ABORT;
  }
  std::int64_t declared = t->request_.contentLength;
  if (*n == 0 && declared >= 0) {
    t->bodyError_ =
        Error(fmt::format("the body ended after {} of its {} bytes", t->bodySent_, declared), kBodyEndedEarly);
    return CURL_READFUNC_ABORT;
  }
  t->bodySent_ += static_cast<std::int64_t>(*n);
  if (*n == 0 || t->bodySent_ == declared) t->answerAwaitedSince_ = Clock::now();
  if (t->request_.bodyWatcher != nullptr) t->request_.bodyWatcher->sent(std::string_view(into, *n));
  return *n;
}

int Transfer::onSeek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(self);
  if (offset != 0 || origin != SEEK_SET || !t->request_.reopenBody) return CURL_SEEKFUNC_CANTSEEK;
  auto body = t->request_.reopenBody();
  if (!body) {
    t->bodyError_ = wrap("reopening", body.error());
    return CURL_SEEKFUNC_FAIL;
  }
  t->body_ = std::move(*body);
  t->bodySent_ = 0;
  t->answerAwaitedSince_.reset();
  if (t->request_.bodyWatcher != nullptr) t->request_.bodyWatcher->restart();
  return CURL_SEEKFUNC_OK;
}

CURLcode Transfer::onTlsStart(CURL*, void*, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->tlsStarted_ = Clock::now();
  t->connectionReady_ = false;
  t->moved();
  return CURLE_OK;
}

std::optional<Error> Transfer::refusedConnection(std::string_view remoteIp) const {
  if (!carriesCredentials(request_) || !equalsIgnoringAsciiCase(effectiveUrl().scheme, "http")) return std::nullopt;
  return plainHttpRefusal(remoteIp, remoteIp, options_);
}

// Runs once the connection is made, before a byte of the request goes out:
// the one moment that knows the address actually reached.
int Transfer::onConnected(void* self, char* remoteIp, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  t->refusal_ = t->refusedConnection(remoteIp != nullptr ? remoteIp : "");
  if (t->refusal_) return CURL_PREREQFUNC_ABORT;
  t->connectionReady_ = true;
  t->requestStarted_ = true;
  t->moved();
  return CURL_PREREQFUNC_OK;
}

// libcurl reports a socket it could not open as it reports a server that
// refused the connection, without the reason: opened here, the reason is
// kept, so that running out of descriptors is called so.
curl_socket_t Transfer::onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(self);
  const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) t->socketErrno_ = errno;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int Transfer::onProgress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* t = static_cast<Transfer*>(self);
  // Counts that start afresh for a resend differ too, and that is movement.
  if (downloaded != t->seenDownloaded_ || uploaded != t->seenUploaded_) t->moved();
  t->seenDownloaded_ = downloaded;
  t->seenUploaded_ = uploaded;
  if (t->request_.onBodySent) t->request_.onBodySent(static_cast<std::int64_t>(uploaded));
  return 0;
}

Origin Transfer::effectiveUrl() const {
  char* url = nullptr;
  curl_easy_getinfo(easy_.get(), CURLINFO_EFFECTIVE_URL, &url);
  return originOf(url != nullptr ? url : request_.url);
}

Error Transfer::causeOf(CURLcode code) const {
  if (refusal_) return *refusal_;
  if (bodyError_) return wrap("sending the request body", *bodyError_);
  Origin url = effectiveUrl();
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error(fmt::format("lookup {}: no such host", url.host), kHostNotFound);
    case CURLE_COULDNT_CONNECT: {
      if (socketErrno_ != 0) return errnoError(fmt::format("connecting to {}:{}", url.host, url.port), socketErrno_);
      long osErrno = 0;
      curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &osErrno);
      if (osErrno == 0) return Error(curlText(code), kConnectFailed);
      return Error(fmt::format("connecting to {}:{}: {}", url.host, url.port, errnoText(static_cast<int>(osErrno))),
                   kConnectFailed);
    }
    case CURLE_OPERATION_TIMEDOUT:
      return Error(curlText(code), requestStarted_ ? kTimedOut : kConnectFailed);
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Error(curlText(code), kConnectionLost);
    case CURLE_UNSUPPORTED_PROTOCOL:
      // libcurl says the same of a status line it cannot read (a status of
      // other than three digits, an unknown version, no status line at all)
      // as of a scheme it does not speak: with http and https, the only two
      // it is let use, it was the answer.
      if (url.scheme == "http" || url.scheme == "https") {
        return Error(fmt::format("the answer from {}:{} is not HTTP", url.host, url.port));
      }
      return Error(fmt::format("unsupported protocol scheme \"{}\"", url.scheme));
    case CURLE_FILESIZE_EXCEEDED:
      return Error(fmt::format("the answer is larger than {} bytes", request_.maxResponseBytes), kTooLarge);
    case CURLE_WRITE_ERROR:
      if (!headerTooLarge_) break;
      return Error(fmt::format("the answer's header is larger than {} bytes", kMaxHeaderBytes), kTooLarge);
    case CURLE_SEND_FAIL_REWIND:
      return Error("the request body cannot be sent a second time");
    default:
      break;
  }
  return Error(curlText(code));
}

std::string Transfer::curlText(CURLcode code) const {
  return errorText_[0] != '\0' ? errorText_ : curl_easy_strerror(code);
}

Error Transfer::stallError() const {
  return Error(fmt::format("idle timeout: nothing sent or received for {}", formatDuration(request_.stallTimeout)),
               kIdleTimeout);
}

Error Transfer::answerOverdueError() const {
  return Error(
      fmt::format("timeout: no whole answer {} after the request was sent", formatDuration(request_.answerTimeout)),
      kTimedOut);
}

Error Transfer::marked(Error failure) const {
  if (requestStarted_) return failure;
  std::string text = failure.text();
  return Error(std::move(text), kRequestNotSent, std::move(failure));
}

Result<Hop> Transfer::finish(CURLcode code) {
  if (code == CURLE_WRITE_ERROR && tooLarge_) code = CURLE_FILESIZE_EXCEEDED;
  if (code != CURLE_OK) return fail(causeOf(code));
  long status = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  response_.status = static_cast<int>(status);
  response_.contentLength = length;
  char* redirect = nullptr;
  curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &redirect);
  return Hop{std::move(response_), redirect != nullptr ? redirect : ""};
}

constexpr int kMaxRedirects = 10;

// The limits a transfer is held to beside libcurl's own.
TransferLoop::Watch watchOf(const Transfer& transfer) {
  return [&transfer](TransferLoop::Clock::time_point now) {
    if (transfer.tlsHandshakeOverdue(now)) return std::optional<Error>(Error("TLS handshake timeout", kConnectFailed));
    if (transfer.stalled(now)) return std::optional<Error>(transfer.stallError());
    if (transfer.answerOverdue(now)) return std::optional<Error>(transfer.answerOverdueError());
    return std::optional<Error>();
  };
}

Result<Hop> endOf(Transfer& transfer, const Result<CURLcode>& code) {
  Result<Hop> hop = code ? transfer.finish(*code) : fail(code.error());
  if (!hop) return fail(transfer.marked(hop.error()));
  return hop;
}

Result<Hop> performOnce(const Context& context, TransferLoop& loop, const HttpRequest& request,
                        const HttpClientOptions& options, std::optional<Clock::time_point> deadline) {
  // 0 is no limit to libcurl: a deadline already passed still gets 1 ms.
  std::chrono::milliseconds timeout{0};
  if (deadline) {
    timeout =
        std::max(std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()), std::chrono::milliseconds(1));
  }
  Transfer transfer(request, options, timeout);
  if (Status s = transfer.configure(); !s) return fail(s.error());
  auto code = loop.run(context, transfer.easy(), watchOf(transfer));
  return endOf(transfer, code);
}

Result<HttpResponse> follow(const Context& context, TransferLoop& loop, const HttpRequest& request,
                            const HttpClientOptions& options) {
  std::optional<Clock::time_point> deadline;
  if (options.totalTimeout.count() > 0) deadline = Clock::now() + options.totalTimeout;
  HttpRequest current = request;
  for (int followed = 0;; ++followed) {
    if (Status s = checkProxiedDestination(context, current, options); !s) {
      std::string text = s.error().text();
      return fail(Error(std::move(text), kRequestNotSent, std::move(s.error())));
    }
    auto hop = performOnce(context, loop, current, options, deadline);
    if (!hop) return fail(hop.error());
    if (!isRedirect(hop->response.status) || hop->redirectUrl.empty()) return std::move(hop->response);
    if (followed == kMaxRedirects) return fail(fmt::format("stopped after {} redirects", kMaxRedirects));
    auto next = followRedirect(current, hop->response.status, hop->redirectUrl);
    if (!next) return fail(next.error());
    current = std::move(*next);
  }
}

}  // namespace

// The request and everything its transfer points at, with a context of its
// own, so that its end stops it alone.
struct BackgroundRequest::State {
  State(const Context& parent, HttpRequest sent, const HttpClientOptions& options)
      : context(&parent),
        request(std::move(sent)),
        transfer(request, options, std::chrono::milliseconds(0)),
        job{.easy = transfer.easy(), .context = &context, .watch = watchOf(transfer)} {}

  Context context;
  HttpRequest request;
  Transfer transfer;
  TransferLoop::Job job;
  TransferLoop* loop = nullptr;
};

BackgroundRequest::BackgroundRequest(std::unique_ptr<State> state) : state_(std::move(state)) {}

BackgroundRequest::~BackgroundRequest() {
  state_->context.cancel();
  static_cast<void>(state_->loop->await(state_->job));
}

std::unique_ptr<BackgroundRequest> HttpClient::sendInBackground(const Context& context, HttpRequest request) {
  auto state = std::make_unique<BackgroundRequest::State>(context, std::move(request), options_);
  if (!state->context.usable() || !state->transfer.configure()) return nullptr;
  const bool logged = log_.reporter != nullptr && log_.clock != nullptr;
  const oxel::Clock::TimePoint started = logged ? log_.clock->now() : oxel::Clock::TimePoint();
  BackgroundRequest::State* raw = state.get();
  raw->loop = loop_.get();
  if (logged) {
    raw->job.ended = [this, raw, started](const Result<CURLcode>& code) {
      Result<Hop> hop = endOf(raw->transfer, code);
      tell(raw->request, hop ? Result<HttpResponse>(std::move(hop->response)) : fail(hop.error()), started);
    };
  }
  if (!loop_->begin(raw->job)) return nullptr;
  return std::unique_ptr<BackgroundRequest>(new BackgroundRequest(std::move(state)));
}

HttpClient::HttpClient(HttpClientOptions options, RequestLog log) : options_(std::move(options)), log_(log) {
  initCurlOnce();
  loop_ = std::make_unique<TransferLoop>(options_.maxIdleConnections);
}

HttpClient::~HttpClient() = default;

void HttpClient::tell(const HttpRequest& request, const Result<HttpResponse>& response,
                      oxel::Clock::TimePoint started) const {
  RequestNotice notice{.method = request.method,
                       .url = loggableUrl(request.url),
                       .duration = std::chrono::duration_cast<std::chrono::milliseconds>(log_.clock->now() - started)};
  if (response) {
    notice.status = response->status;
  } else {
    notice.failure = response.error().text();
  }
  log_.reporter->requestFinished(notice);
}

Result<HttpResponse> HttpClient::perform(const Context& context, const HttpRequest& request) {
  const bool logged = log_.reporter != nullptr && log_.clock != nullptr;
  const oxel::Clock::TimePoint started = logged ? log_.clock->now() : oxel::Clock::TimePoint();
  auto response = follow(context, *loop_, request, options_);
  if (logged) tell(request, response, started);
  if (!response) {
    return fail(
        wrap(fmt::format("{} \"{}\"", methodForMessages(request.method), redactUrl(request.url)), response.error()));
  }
  return response;
}

}  // namespace oxel
