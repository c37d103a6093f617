/*
 * Turns XRPC calls into HTTP requests, and their answers into JSON or an XrpcError. queryJson()
 * and procedureJson() fill an XrpcRequest and pass it to call(), which sends it through raw();
 * raw() builds the HTTP request, performs it with or without the auth scheme, and notes on the
 * response what was asked and which rate limit was stated. raw() hands back a refusal like any
 * other answer, while call() and decodeXrpcResponse() make it an error through xrpcErrorFrom().
 */
#include "net/xrpc.h"

#include <ctime>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/version.h"
#include "net/retry_after.h"
#include "net/url.h"

namespace oxel {
namespace {

bool isUnreserved(char c) {
  return isAsciiLetterOrDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "a b/é" gives "a+b%2F%C3%A9".
std::string formEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (isUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // The cast makes bytes from 0x80 up format as two hex digits even where char is signed.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

void setFirstValues(HttpHeaders& headers, const XrpcValues& values) {
  for (const auto& [name, list] : values) {
    // An empty list leaves the header as it was, so a request cannot drop a default header that
    // way.
    if (!list.empty()) headers.set(name, list.front());
  }
}

bool isSuccess(int status) {
  return status >= 200 && status <= 299;
}

Result<Json> firstJsonValue(const Context& context, const std::string& body) {
  JsonReader reader(context, std::string_view(body));
  return reader.next();
}

// An error body is read only for its name and message; a signal during it
// ends the command all the same once the error is reported.
Result<Json> firstJsonValue(const std::string& body) {
  JsonReader reader{std::string_view(body)};
  return reader.next();
}

// "a=1&b=x+y": form encoding, names in byte order, a name with several values
// once per value in the order given.
std::string encodeForm(const XrpcValues& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    // A name with an empty list adds nothing, while an empty string still adds "name=".
    for (const std::string& value : list) {
      if (!out.empty()) out += '&';
      out += formEscape(name) + "=" + formEscape(value);
    }
  }
  return out;
}

}  // namespace

const std::string& xrpcUserAgent() {
  static const std::string kAgent = fmt::format("oxel/{}", oxelVersion());
  return kAgent;
}

XrpcClient::XrpcClient(std::string host, HttpClient& http)
    : host_(std::move(host)), http_(&http), defaultHeaders_{{"User-Agent", {xrpcUserAgent()}}} {}

Result<HttpRequest> XrpcClient::buildRequest(const XrpcRequest& request) const {
  // Parsed anew for each request, so a bad host setting shows at the first call, not at
  // construction.
  auto base = parseHostUrl(host_);
  if (!base) return fail(withKind(std::move(base.error()), kBadHostUrl));
  // "host.example" reads as a path and "localhost:8080" as a scheme with an opaque rest, so both
  // end here; "//host" has a host and fails on the scheme below.
  if (base->host.empty()) return fail("empty hostname in host URL", kBadHostUrl);
  if (base->scheme.empty()) return fail("empty scheme in host URL", kBadHostUrl);
  std::string url = fmt::format("{}://{}/xrpc/{}", base->scheme, base->authority, request.nsid);
  if (!request.params.empty()) url += "?" + encodeForm(request.params);
  HttpRequest http{.method = request.method, .url = std::move(url)};
  http.body = request.body;
  http.reopenBody = request.reopenBody;
  http.contentLength = request.contentLength;
  http.maxResponseBytes = kMaxXrpcAnswer;
  http.onBodySent = request.onBodySent;
  http.bodyWatcher = request.bodyWatcher;
  http.stallTimeout = idleTimeout_;
  // An idle limit of 30 s gives 90 s for the whole answer; 0 stays 0, which means no limit.
  http.answerTimeout = idleTimeout_ * kAnswerTimeoutPerIdleTimeout;
  http.atMostOnce = request.atMostOnce;
  http.secretBody = request.secretBody;
  // Defaults go first so that the request's own headers win.
  setFirstValues(http.headers, defaultHeaders_);
  setFirstValues(http.headers, request.headers);
  return http;
}

Result<HttpResponse> XrpcClient::raw(const Context& context, const XrpcRequest& request) const {
  auto http = buildRequest(request);
  if (!http) return fail(http.error());
  // The auth scheme gets the request by mutable reference, so the method and URL noted below are
  // those it left behind.
  auto response = auth_ != nullptr ? auth_->doWithAuth(context, *http_, *http) : http_->perform(context, *http);
  if (response) {
    response->requestMethod = http->method;
    // xrpcErrorFrom() copies this URL into the error, so it is redacted before it gets that far.
    response->requestUrl = redactUrl(http->url);
    response->requestNsid = request.nsid;
    const std::optional<RateLimit> rate = readRateLimit(response->headers, std::time(nullptr));
    // Runs before the answer is returned and whatever its status, so a refusal updates the watcher
    // too.
    if (rate && rateLimitWatcher_) rateLimitWatcher_(*rate);
    response->rateLimit = rate;
  }
  return response;
}

Status XrpcClient::call(const Context& context, const XrpcRequest& request, const JsonAnswer& answer) const {
  auto response = raw(context, request);
  if (!response) return fail(response.error());
  if (!isSuccess(response->status)) return fail(Error(xrpcErrorFrom(*response)));
  // Without a decoder the body is not parsed at all, so a 2xx answer with an empty body succeeds
  // here.
  if (!answer) return {};
  auto value = firstJsonValue(context, response->body);
  // A body that is no JSON and a value the decoder rejects both get the same prefix below.
  Status decoded = value ? answer(*value) : fail(value.error());
  if (!decoded) return fail(wrap("failed decoding JSON response body", decoded.error()));
  return {};
}

Status XrpcClient::queryJson(const Context& context, std::string_view nsid, const QueryParameters& params,
                             const JsonAnswer& answer) const {
  XrpcRequest request{.method = "GET", .nsid = std::string(nsid)};
  // A list {1, 2} under "id" ends up as "id=1&id=2" in the URL.
  for (const auto& [name, value] : params) request.params[name] = value.texts();
  request.headers["Accept"] = {"application/json"};
  return call(context, request, answer);
}

Status XrpcClient::procedureJson(const Context& context, std::string_view nsid, const Json& body,
                                 const JsonAnswer& answer, ProcedureOptions options) const {
  XrpcRequest request{.method = "POST", .nsid = std::string(nsid)};
  request.atMostOnce = options.atMostOnce;
  request.secretBody = options.secretBody;
  std::string bytes = encodeJson(body, JsonLayout::Line);
  // The size must be read before the next line moves the bytes away.
  request.contentLength = static_cast<std::int64_t>(bytes.size());
  request.body = RequestBody::fromBytes(std::move(bytes));
  request.reopenBody = reopenBytes(request.body);
  request.headers["Accept"] = {"application/json"};
  request.headers["Content-Type"] = {"application/json"};
  return call(context, request, answer);
}

XrpcError xrpcErrorFrom(const HttpResponse& response) {
  // One reading of the clock for both the wait and the rate limit, so the two count from the same
  // moment.
  const std::time_t now = std::time(nullptr);
  XrpcError error{.status = response.status,
                  .name = "",
                  .message = "",
                  .retryAfter = requestedWait(response.status, response.headers, now),
                  .method = response.requestMethod,
                  .url = response.requestUrl,
                  .nsid = response.requestNsid,
                  .rateLimit = readRateLimit(response.headers, now)};
  auto value = firstJsonValue(response.body);
  if (!value || !value->is_object()) return error;
  auto fields = JsonFields::of(*value);
  std::string name, message;
  // Both fields are read into locals first, so a body that yields only one of them leaves the
  // error with neither; the status, wait and rate limit are kept either way.
  if (!fields || !fields->get("error", name) || !fields->get("message", message)) return error;
  error.name = std::move(name);
  error.message = std::move(message);
  return error;
}

Status decodeXrpcResponse(const Context& context, const HttpResponse& response, const JsonAnswer& answer) {
  if (isSuccess(response.status)) {
    // Unlike call(), this parses the body even when there is no decoder, so an empty 2xx body
    // fails, and the reader's error goes back without a prefix.
    auto value = firstJsonValue(context, response.body);
    if (!value) return fail(value.error());
    return answer ? answer(*value) : Status();
  }
  return fail(Error(xrpcErrorFrom(response)));
}

}  // namespace oxel
