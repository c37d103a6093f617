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

#include "base/context.h"
#include "base/error.h"
#include "net/rate_limit.h"
#include "net/transport_errors.h"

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
// on the transfer loop's thread while the caller waits (see TransferLoop). A
// repeated send counts afresh.
using BodyProgress = std::function<void(std::int64_t sent)>;

// Sees every byte of a body as it goes out, in order, from the transfer loop's
// thread while the caller waits. A send that starts again from the
// body's first byte (a redirect that keeps the body, a rewind for a resend)
// restarts it, so that what it saw last is exactly what the server got.
class BodyWatcher {
 public:
  virtual ~BodyWatcher() = default;
  virtual void restart() = 0;
  virtual void sent(std::string_view bytes) = 0;
};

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
  // The length declared for the body, and exactly what is sent of it: never
  // a byte more, and a body that ends short fails the request
  // (kBodyEndedEarly). -1 declares none, so that a body goes out
  // chunked on HTTP/1.1.
  std::int64_t contentLength = -1;
  // An answer whose body is longer than this fails the request
  // (kTooLarge), and nothing past it is read; 0: no limit.
  std::size_t maxResponseBytes = 0;
  BodyProgress onBodySent{};           // empty: nobody is watching
  BodyWatcher* bodyWatcher = nullptr;  // borrowed; none: the bytes go unseen
  // Fails the request once it has moved no byte in either direction for
  // this long (kIdleTimeout); 0: it may wait for ever. No limit on
  // a transfer that keeps moving, however long it takes.
  std::chrono::milliseconds stallTimeout{0};
  // Fails the request when its whole answer has not arrived this long after
  // the last byte of its body, or after its start when it has none
  // (kTimedOut): a server that trickles its answer a byte at a
  // time never counts as idle. 0: no limit.
  std::chrono::milliseconds answerTimeout{0};
  // A request that must not reach the server twice (a delete, a login, a
  // refresh): it goes on a connection of its own, so that a connection found
  // dead can never make the HTTP layer send it again unasked.
  bool atMostOnce = false;
  // The body holds a secret (a password). A request with an Authorization
  // header holds one too, and neither goes over plain http to anything but a
  // loopback address (see HttpClientOptions::plainHttpToPrivateNetwork).
  bool secretBody = false;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  std::int64_t contentLength = -1;  // as the server declared it; -1 when it did not
  // The request that got this answer, where the caller recorded it (the XRPC
  // client does), for messages that name it: "POST", the URL and the NSID.
  std::string requestMethod{};
  std::string requestUrl{};
  std::string requestNsid{};
  // The rate limit an XRPC answer stated (the XRPC client reads it).
  std::optional<RateLimit> rateLimit{};
};

// Where a numeric IP address (as libcurl reports the connected one) leads:
// this machine, a private network (10/8, 172.16/12, 192.168/16, fc00::/7;
// IPv4 mapped into IPv6 as the IPv4 address), or anywhere else. Text that is
// no address counts as anywhere else.
enum class AddressReach { Loopback, PrivateNetwork, Elsewhere };
AddressReach reachOf(std::string_view address);

// Whether the text is a numeric IPv4 or IPv6 address (no brackets).
bool isIpAddress(std::string_view text);

// "POST" -> "Post", as failures name the method.
std::string methodForMessages(std::string_view method);

// The URL with the password of any user information replaced by "xxxxx".
std::string redactUrl(std::string_view url);
// The URL with all of its user information replaced by "xxxxx".
std::string withoutUserInfo(std::string_view url);
// The URL as a log may show it: its user information replaced as by
// withoutUserInfo, its fragment left out, and the value of every query
// parameter replaced by "xxxxx" unless it is one that never carries a secret
// (the audience, method and expiry of a service-auth token, an upload's tags,
// a handle): a token or a password must not reach a log through a query.
std::string loggableUrl(std::string_view url);

}  // namespace oxel
