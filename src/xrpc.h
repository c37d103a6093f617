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

#include "context.h"
#include "error.h"
#include "http.h"
#include "json.h"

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

struct XrpcRequest {
  std::string method = "GET";
  std::string nsid{};
  RequestBody body{};
  BodyReopener reopenBody{};
  BodyProgress onBodySent{};
  XrpcValues params{};
  XrpcValues headers{};
};

// Adds credentials to a fully built request and performs it on the given
// client. The login session installs one that refreshes its tokens.
class AuthScheme {
 public:
  virtual ~AuthScheme() = default;
  virtual Result<HttpResponse> DoWithAuth(const Context& context, HttpClient& http, HttpRequest& request,
                                          std::string_view nsid) = 0;
};

// A service-auth token sent as a bearer credential, and the exact length of
// the body when there is one to declare (0: none declared).
class bearerAuth : public AuthScheme {
 public:
  bearerAuth(std::string bearerToken, std::int64_t declaredSize)
      : token(std::move(bearerToken)), bodySize(declaredSize) {}
  Result<HttpResponse> DoWithAuth(const Context& context, HttpClient& http, HttpRequest& request,
                                  std::string_view nsid) override;

  std::string token;
  std::int64_t bodySize;
};

// Decodes a JSON answer into whatever the caller wants from it.
using JsonAnswer = std::function<Status(const Json&)>;

template <JsonDecodable Answer>
JsonAnswer answerInto(Answer& out) {
  return [&out](const Json& value) { return decodeJson(value, out); };
}

// XRPC calls to one host: "/xrpc/" and the method's NSID on the host's
// scheme, host and port (its own path and query are not used).
class XrpcClient {
 public:
  explicit XrpcClient(std::string host, HttpClient& http = defaultHttpClient());

  const std::string& host() const { return host_; }
  HttpClient& http() const { return *http_; }
  AuthScheme* auth() const { return auth_.get(); }
  void setAuth(std::shared_ptr<AuthScheme> auth) { auth_ = std::move(auth); }
  const std::string& accountDid() const { return accountDid_; }
  void setAccountDid(std::string did) { accountDid_ = std::move(did); }
  // The idle limit of every request the client makes (0: none).
  void setIdleTimeout(std::chrono::milliseconds limit) { idleTimeout_ = limit; }
  // Sent with every request unless the request sets the same header; holds
  // the User-Agent from the start.
  XrpcValues& defaultHeaders() { return defaultHeaders_; }

  // Builds and performs the request and hands back the answer, whatever its
  // status.
  Result<HttpResponse> raw(const Context& context, const XrpcRequest& request) const;

  // A GET whose JSON answer goes to `answer` (which may be empty).
  Status queryJson(const Context& context, std::string_view nsid, const QueryParameters& params,
                   const JsonAnswer& answer) const;
  // A POST of `body` as compact JSON, without a declared length.
  Status procedureJson(const Context& context, std::string_view nsid, const Json& body,
                       const JsonAnswer& answer) const;

  template <JsonDecodable Answer>
  Status query(const Context& context, std::string_view nsid, const QueryParameters& params, Answer& answer) const {
    return queryJson(context, nsid, params, answerInto(answer));
  }
  template <JsonDecodable Answer>
  Status procedure(const Context& context, std::string_view nsid, const Json& body, Answer& answer) const {
    return procedureJson(context, nsid, body, answerInto(answer));
  }

  // The HTTP request that `raw` performs.
  Result<HttpRequest> buildRequest(const XrpcRequest& request) const;

 private:
  Status call(const Context& context, const XrpcRequest& request, const JsonAnswer& answer) const;

  std::string host_;
  HttpClient* http_;
  std::shared_ptr<AuthScheme> auth_;
  XrpcValues defaultHeaders_;
  std::string accountDid_;
  std::chrono::milliseconds idleTimeout_{0};
};

// A client for the instance at `server` that sends the token as bearer
// credential, for the calls that send JSON.
XrpcClient newOxelClient(const std::string& server, const std::string& token);
// The same for an upload, declaring the body's exact size when it is above 0.
XrpcClient newUploadClient(const std::string& server, const std::string& token, std::int64_t bodySize);

// The XrpcError of a non-2xx answer: name and message from its error body,
// or the status alone when the body is no JSON object of that shape, and
// the wait its headers ask for.
XrpcError xrpcErrorFrom(const HttpResponse& response);

// Decodes the instance's answer to an upload: the JSON reader's own error
// for a 2xx answer that does not decode ("EOF" for an empty body), a fixed
// explanation for 413, and an XrpcError for any other status.
Status decodeXRPCResponse(const HttpResponse& response, const JsonAnswer& answer);
template <JsonDecodable Answer>
Status decodeXRPCResponse(const HttpResponse& response, Answer& answer) {
  return decodeXRPCResponse(response, answerInto(answer));
}

// "a=1&b=x+y": form encoding, names in byte order, a name with several values
// once per value in the order given.
std::string encodeForm(const XrpcValues& values);

}  // namespace oxel
