#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http.h"
#include "net/http_client.h"
#include "net/xrpc_error.h"

namespace oxel {

// The product token every XRPC client sends as its User-Agent: "oxel/VERSION".
const std::string& xrpcUserAgent();

// Names to lists of values; a std::map keeps the names in byte order.
using XrpcValues = std::map<std::string, std::vector<std::string>>;

// One query parameter of a query call: a boolean, an integer of any width, a
// text, or a list of these (one value in the query string per element).
class QueryValue {
 public:
  QueryValue(bool value) : texts_{value ? "true" : "false"} {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  QueryValue(T value) : texts_{std::to_string(value)} {}
  QueryValue(const char* value) : texts_{value} {}
  QueryValue(std::string value) : texts_{std::move(value)} {}
  template <class T>
  QueryValue(const std::vector<T>& values) {
    for (const T& value : values) {
      QueryValue one(value);
      texts_.insert(texts_.end(), one.texts_.begin(), one.texts_.end());
    }
  }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::string> texts_;
};

using QueryParameters = std::map<std::string, QueryValue>;

// Far beyond any answer of the PDS or the instance; the bound keeps a
// hostile server from filling memory.
inline constexpr std::size_t kMaxXrpcAnswer = 4u << 20;

struct XrpcRequest {
  std::string method = "GET";
  std::string nsid{};
  RequestBody body{};
  BodyReopener reopenBody{};
  std::int64_t contentLength = -1;  // exactly what the body sends; -1: unknown, sent chunked
  BodyProgress onBodySent{};
  BodyWatcher* bodyWatcher = nullptr;  // borrowed
  XrpcValues params{};
  XrpcValues headers{};
  bool atMostOnce = false;  // see HttpRequest
  bool secretBody = false;  // see HttpRequest
};

// How a procedure call goes out, beyond its body.
struct ProcedureOptions {
  // Never sent twice by the HTTP layer (see HttpRequest::atMostOnce): a
  // call the server must not see again, such as a delete or a login.
  bool atMostOnce = false;
  bool secretBody = false;  // the body holds a password
};

// How much longer than the idle limit a request may wait for its whole
// answer once it has been sent: a server trickling its answer is never idle.
inline constexpr int kAnswerTimeoutPerIdleTimeout = 3;

// Adds credentials to a fully built request and performs it on the given
// client. The login session installs one that refreshes its tokens.
class AuthScheme {
 public:
  virtual ~AuthScheme() = default;
  virtual Result<HttpResponse> doWithAuth(const Context& context, HttpClient& http, HttpRequest& request) = 0;
};

// Hears the rate limit of every answer that states one, on the thread that
// made the call: calls in flight together may call it at once.
using RateLimitWatcher = std::function<void(const RateLimit&)>;

// Decodes a JSON answer into whatever the caller wants from it.
using JsonAnswer = std::function<Status(const Json&)>;

template <JsonDecodable Answer>
JsonAnswer answerInto(Answer& out) {
  return [&out](const Json& value) { return decodeJson(value, out); };
}

// XRPC calls to one host: "/xrpc/" and the method's NSID on the host's
// scheme, host and port (its own path and query are not used). An answer
// longer than kMaxXrpcAnswer fails the call.
class XrpcClient {
 public:
  explicit XrpcClient(std::string host, HttpClient& http);

  const std::string& host() const { return host_; }
  HttpClient& http() const { return *http_; }
  AuthScheme* auth() const { return auth_.get(); }
  void setAuth(std::shared_ptr<AuthScheme> auth) { auth_ = std::move(auth); }
  // The idle limit of every request the client makes (0: none); its answer
  // limit follows from it (kAnswerTimeoutPerIdleTimeout).
  void setIdleTimeout(std::chrono::milliseconds limit) { idleTimeout_ = limit; }
  // Sent with every request unless the request sets the same header; holds
  // the User-Agent from the start.
  XrpcValues& defaultHeaders() { return defaultHeaders_; }
  // Told of the rate limit each answer states, success or refusal, so that
  // a caller of the calls below, which hand back no answer, still learns
  // what its budget is.
  void watchRateLimits(RateLimitWatcher watcher) { rateLimitWatcher_ = std::move(watcher); }

  // Builds and performs the request and hands back the answer, whatever its
  // status, with the rate limit it states.
  Result<HttpResponse> raw(const Context& context, const XrpcRequest& request) const;

  // A GET whose JSON answer goes to `answer` (which may be empty).
  Status queryJson(const Context& context, std::string_view nsid, const QueryParameters& params,
                   const JsonAnswer& answer) const;
  // A POST of `body` as compact JSON, with its length declared.
  Status procedureJson(const Context& context, std::string_view nsid, const Json& body, const JsonAnswer& answer,
                       ProcedureOptions options = {}) const;

  template <JsonDecodable Answer>
  Status query(const Context& context, std::string_view nsid, const QueryParameters& params, Answer& answer) const {
    return queryJson(context, nsid, params, answerInto(answer));
  }
  template <JsonDecodable Answer>
  Status procedure(const Context& context, std::string_view nsid, const Json& body, Answer& answer,
                   ProcedureOptions options = {}) const {
    return procedureJson(context, nsid, body, answerInto(answer), options);
  }

  // The HTTP request that `raw` performs.
  Result<HttpRequest> buildRequest(const XrpcRequest& request) const;

 private:
  Status call(const Context& context, const XrpcRequest& request, const JsonAnswer& answer) const;

  std::string host_;
  HttpClient* http_;
  std::shared_ptr<AuthScheme> auth_;
  XrpcValues defaultHeaders_;
  std::chrono::milliseconds idleTimeout_{0};
  RateLimitWatcher rateLimitWatcher_;
};

// The XrpcError of a non-2xx answer: name and message from its error body,
// or the status alone when the body is no JSON object of that shape, the
// wait its headers ask for and the rate limit they state.
XrpcError xrpcErrorFrom(const HttpResponse& response);

// Decodes an answer whatever its status: the JSON reader's own error for a
// 2xx answer that does not decode ("EOF" for an empty body), and an
// XrpcError for any other status. A cancelled context ends the reading.
Status decodeXrpcResponse(const Context& context, const HttpResponse& response, const JsonAnswer& answer);
template <JsonDecodable Answer>
Status decodeXrpcResponse(const Context& context, const HttpResponse& response, Answer& answer) {
  return decodeXrpcResponse(context, response, answerInto(answer));
}

}  // namespace oxel
