#include "atproto/session.h"

#include <cstdint>
#include <ctime>
#include <shared_mutex>

#include <fmt/format.h>

#include "atproto/syntax.h"
#include "base/quote.h"

namespace oxel {
namespace {

constexpr std::string_view kRefreshSession = "com.atproto.server.refreshSession";
constexpr std::time_t kServiceTokenLifetime = 600;

struct SessionAnswer {
  std::string accessJwt;
  std::string refreshJwt;
  std::string did;
  std::optional<bool> active;
  std::string status;
};

Status decodeJson(const Json& value, SessionAnswer& out, std::string path = {}) {
  auto fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  for (auto [key, target] : {std::pair{"accessJwt", &out.accessJwt}, std::pair{"refreshJwt", &out.refreshJwt},
                             std::pair{"did", &out.did}, std::pair{"status", &out.status}}) {
    if (Status s = fields->get(key, *target); !s) return s;
  }
  return fields->get("active", out.active);
}

struct TokenAnswer {
  std::string token;
};

Status decodeJson(const Json& value, TokenAnswer& out, std::string path = {}) {
  auto fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  return fields->get("token", out.token);
}

bool isJsonBadRequest(const HttpResponse& response) {
  return response.status == 400 && response.headers.get("Content-Type").value_or("").starts_with("application/json");
}

// The password login as an auth scheme: it sends the access token, and when
// the PDS calls that expired, refreshes both tokens and sends the request
// once more. Calls that share a session refresh it once per generation of
// its tokens: whoever comes second waits for the refresh in flight and takes
// its outcome, success or failure, instead of making another.
class PasswordAuth : public AuthScheme {
 public:
  PasswordAuth(std::string accessToken, std::string refreshToken, std::string host)
      : access_(std::move(accessToken)), refresh_(std::move(refreshToken)), host_(std::move(host)) {}

  Result<HttpResponse> doWithAuth(const Context& context, HttpClient& http, HttpRequest& request) override;

 private:
  struct Tokens {
    std::string access;
    std::uint64_t generation;
  };
  Tokens tokens() const {
    std::shared_lock lock(mutex_);
    return {access_, generation_};
  }
  Status refresh(const Context& context, HttpClient& http, std::uint64_t seenGeneration,
                 std::chrono::milliseconds idleTimeout);
  Status refreshNow(const Context& context, HttpClient& http, std::chrono::milliseconds idleTimeout);
  Result<HttpResponse> repeat(const Context& context, HttpClient& http, const HttpRequest& request);

  mutable std::shared_mutex mutex_;
  std::string access_;
  std::string refresh_;
  std::uint64_t generation_ = 0;  // one more after each refresh, whatever its outcome
  Status lastRefresh_;
  // The PDS turned the refresh token down: there is nothing left to refresh
  // with, so every later call gets that answer without asking again.
  bool refused_ = false;
  std::string host_;
};

Result<HttpResponse> PasswordAuth::doWithAuth(const Context& context, HttpClient& http, HttpRequest& request) {
  const Tokens seen = tokens();
  request.headers.set("Authorization", "Bearer " + seen.access);
  auto response = http.perform(context, request);
  if (!response || !isJsonBadRequest(*response)) return response;
  XrpcError error = xrpcErrorFrom(*response);
  if (error.name != "ExpiredToken") return fail(Error(std::move(error)));
  if (Status s = refresh(context, http, seen.generation, request.stallTimeout); !s) return fail(s.error());
  return repeat(context, http, request);
}

// The request again with the new access token and its body taken afresh;
// whatever this answer is, it is the call's answer.
Result<HttpResponse> PasswordAuth::repeat(const Context& context, HttpClient& http, const HttpRequest& request) {
  HttpRequest again = request;
  if (request.reopenBody) {
    auto body = request.reopenBody();
    if (!body) return fail(body.error());
    again.body = std::move(*body);
  } else if (request.body.present()) {
    return fail("the request can not be repeated with a new token: its body can not be sent again");
  }
  again.headers.set("Authorization", "Bearer " + tokens().access);
  return http.perform(context, again);
}

Status PasswordAuth::refresh(const Context& context, HttpClient& http, std::uint64_t seenGeneration,
                             std::chrono::milliseconds idleTimeout) {
  std::unique_lock lock(mutex_);
  // The tokens this call was refused with have been refreshed, or a refresh
  // of them failed, while it waited: that outcome is its too.
  if (seenGeneration != generation_ || refused_) return lastRefresh_;
  Status outcome = refreshNow(context, http, idleTimeout);
  // Stopped by this call's own context, it tells the others nothing: the
  // next of them refreshes in its place.
  if (!outcome && hasKind(outcome.error(), kCanceled)) return outcome;
  lastRefresh_ = outcome;
  ++generation_;
  return outcome;
}

// Called with the lock held.
Status PasswordAuth::refreshNow(const Context& context, HttpClient& http, std::chrono::milliseconds idleTimeout) {
  XrpcClient pds(host_, http);
  pds.setIdleTimeout(idleTimeout);
  // A refresh token may be spent by the first refresh that reaches the PDS.
  auto request = pds.buildRequest({.method = "POST", .nsid = std::string(kRefreshSession), .atMostOnce = true});
  if (!request) return fail(request.error());
  request->headers.set("Authorization", "Bearer " + refresh_);
  auto response = http.perform(context, *request);
  if (!response) return fail(response.error());
  refused_ = response->status == 400 || response->status == 401;
  SessionAnswer answer;
  if (Status s = decodeXrpcResponse(context, *response, answer); !s) return s;
  access_ = std::move(answer.accessJwt);
  refresh_ = std::move(answer.refreshJwt);
  return {};
}

struct LoginRequest {
  const AtIdentifier& user;
  std::string_view password;
  std::chrono::milliseconds idleTimeout;
};

Result<std::unique_ptr<PdsSession>> passwordLogin(const Context& context, IdentityDirectory& directory,
                                                  HttpClient& http, const LoginRequest& login, Reporter& reporter,
                                                  Attempt& attempt) {
  attempt.calling(fmt::format("looking up {}", login.user.text), RetryScope::Login);
  auto identity = directory.lookup(context, login.user.text);
  if (!identity) return fail(identity.error());
  auto endpoint = identity->pdsEndpoint();
  if (!endpoint) return fail("account does not have PDS registered");

  auto client = std::make_unique<XrpcClient>(*endpoint, http);
  client->setIdleTimeout(login.idleTimeout);
  SessionAnswer answer;
  Json body = {{"identifier", identity->did}, {"password", std::string(login.password)}};
  attempt.calling(kCreateSession, RetryScope::Login);
  const ProcedureOptions once{.atMostOnce = true, .secretBody = true};
  if (Status s = client->procedure(context, kCreateSession, body, answer, once); !s) return fail(s.error());
  if (answer.active == false) reporter.inactiveAccount(answer.status, identity->did);
  if (Status s = validateDid(answer.did); !s) return fail(s.error());

  client->setAuth(std::make_shared<PasswordAuth>(std::move(answer.accessJwt), std::move(answer.refreshJwt), *endpoint));
  if (answer.did != identity->did)
    return fail(fmt::format("returned session DID not requested account: {}", answer.did));
  return std::make_unique<PdsSession>(std::move(client));
}

}  // namespace

Error userSyntaxError(std::string_view user, const Error& syntax) {
  return Error(fmt::format("{} is not a valid handle or DID: {}", quote(user), syntax.text()), kInvalidIdentifier,
               syntax);
}

PdsSession::PdsSession(std::unique_ptr<XrpcClient> client) : client_(std::move(client)) {}

Result<std::unique_ptr<PdsSession>> login(const Context& context, IdentityDirectory& directory, HttpClient& http,
                                          const RetryWaits& waits, std::string_view user, std::string_view password,
                                          Reporter& reporter, const NetworkPolicy& policy) {
  auto identifier = parseAtIdentifier(user);
  if (!identifier) return fail(userSyntaxError(user, identifier.error()));
  const LoginRequest request{*identifier, password, policy.idleTimeout};
  auto session = withRetries(context, policy.retries, waits, {reporter, ""}, [&](Attempt& attempt) {
    return passwordLogin(context, directory, http, request, reporter, attempt);
  });
  if (!session) return fail(wrap(fmt::format("logging in as {}", user), session.error()));
  return session;
}

Result<std::string> mintFromSession(const Context& context, PdsSession& session, std::string_view aud,
                                    std::string_view lxm) {
  QueryParameters params = {
      {"aud", std::string(aud)},
      {"exp", static_cast<std::int64_t>(std::time(nullptr) + kServiceTokenLifetime)},
      {"lxm", std::string(lxm)},
  };
  TokenAnswer answer;
  if (Status s = session.client().query(context, kGetServiceAuth, params, answer); !s) {
    return fail(wrap(fmt::format("minting a service auth token for {}", lxm), s.error()));
  }
  return std::move(answer.token);
}

}  // namespace oxel
