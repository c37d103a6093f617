/*
 * Hands out signed tokens and keeps records for the hosted accounts. Login and refresh both end in
 * openSession(), which signs an access and a refresh token; getServiceAuth and putRecord demand
 * the access token through authenticate(), while getRecord asks for none. Tokens carry their own
 * claims, so the mutex guards just the access serials, the spent refresh tokens and the records.
 * The service tokens minted here bear the issuer, audience, method and expiry that
 * InstanceService::authorize checks.
 */
#include "sandbox_pds.h"

#include <fmt/format.h>

#include <charconv>

#include "atproto/syntax.h"
#include "cid.h"
#include "json_fields.h"
#include "nsids.h"

namespace oxel::testing {
namespace {

// One signer signs both kinds of session token, so the scope is what keeps a refresh token from
// passing as an access token and the other way round.
constexpr const char* kAccessScope = "com.atproto.access";
constexpr const char* kRefreshScope = "com.atproto.refresh";
// In seconds, like the "exp" and "iat" claims it is added to: 90 days are 7776000.
constexpr std::int64_t kRefreshLifetime = 90 * 24 * 3600;
constexpr std::int64_t kLongestServiceToken = 3600;
constexpr std::int64_t kDefaultServiceToken = 60;

XrpcError invalidRequest(std::string message) {
  return {400, "InvalidRequest", std::move(message)};
}
// Shared by tokens past their "exp" and access tokens ended by expireAccessTokens(), so a client
// sees the same answer for both.
XrpcError expiredToken() {
  return {400, "ExpiredToken", "Token has expired"};
}
XrpcError authenticationRequired() {
  return {401, "AuthenticationRequired", "Authentication Required"};
}

// This text is the key of the record table. putRecord and getRecord must both build it here, with
// the account's DID and not its handle, to meet at the same entry.
std::string recordUri(const std::string& did, const std::string& collection, const std::string& rkey) {
  return fmt::format("at://{}/{}/{}", did, collection, rkey);
}

// The requested expiry of a service token, or why it is refused.
std::expected<std::int64_t, XrpcError> serviceTokenExpiry(const httplib::Request& request) {
  // Read once, so that the default and both limits are measured from the same moment.
  std::int64_t now = unixNow();
  if (!request.has_param("exp")) return now + kDefaultServiceToken;
  std::string text = request.get_param_value("exp");
  std::int64_t exp = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), exp);
  // The whole text must be a number that fits: "12x" stops early, while an empty or overflowing
  // one sets the error.
  if (error != std::errc() || end != text.data() + text.size())
    return std::unexpected(invalidRequest("exp must be an integer"));
  if (exp <= now) return std::unexpected(XrpcError{400, "BadExpiration", "expiration is in past"});
  // With now at 1000, no "exp" gives 1060, 1001 to 4600 are accepted, and 1000 or 4601 are
  // refused. The check for the past comes first, which also keeps this subtraction from
  // overflowing on a hugely negative value.
  if (exp - now > kLongestServiceToken) {
    return std::unexpected(
        XrpcError{400, "BadExpiration", "cannot request a token with an expiration more than an hour in the future"});
  }
  return exp;
}

// Access tokens carry a serial number as "jti", so that expireAccessTokens()
// can end all of them at once by moving a boundary.
std::uint64_t accessSerial(const nlohmann::json& claims) {
  std::string text = textMember(claims, "jti").value_or("");
  // Stays zero when "jti" is missing or does not start with a digit, so such a token counts as
  // ended once the boundary has moved above zero.
  std::uint64_t serial = 0;
  std::from_chars(text.data(), text.data() + text.size(), serial);
  return serial;
}

// A real PDS mints only for a service named by an atproto DID (did:plc or
// did:web), possibly with a "#service" fragment; a bare domain is refused.
bool isServiceAudience(std::string_view aud) {
  // Without a '#', find() gives npos and substr() keeps the whole text. The fragment is cut off
  // before validation and is not itself checked.
  std::string_view did = aud.substr(0, aud.find('#'));
  return (did.starts_with("did:plc:") || did.starts_with("did:web:")) && validateDid(did).has_value();
}

}  // namespace

// Signs the claims as given, without judging them; getServiceAuth does its checks beforehand. The
// random "jti" sets apart tokens minted for the same claims in the same second.
std::string mintServiceToken(const TokenSigner& signer, const ServiceTokenClaims& claims) {
  return signer.sign({{"iss", claims.iss},
                      {"aud", claims.aud},
                      {"lxm", claims.lxm},
                      {"exp", claims.exp},
                      {"iat", unixNow()},
                      {"jti", randomTokenId()}});
}

// The DID comes from a fixed seed, so it is the same in every run.
PdsService::PdsService(const AccountBook& accounts, const TokenSigner& signer, std::chrono::seconds accessLifetime,
                       const RateLimitOptions& rateLimits, const Clock& clock)
    : accounts_(accounts),
      signer_(signer),
      accessLifetime_(accessLifetime),
      did_(plcDidFor("sandbox pds")),
      rateLimits_(rateLimits, clock) {}

Routes PdsService::routes() {
  // A login is counted once its body names the account (createSession).
  auto limited = [this](void (PdsService::*handler)(Exchange&)) {
    // The handler pointer is captured by value because the returned closure outlives this call.
    // When admit() says no, the handler is skipped and nothing more is done here.
    return [this, handler](Exchange& e) {
      if (rateLimits_.admit(e)) (this->*handler)(e);
    };
  };
  return Routes()
      .add("POST", nsid::kLogin, [this](Exchange& e) { createSession(e); })
      .add("POST", nsid::kRefresh, limited(&PdsService::refreshSession))
      .add("GET", nsid::kMint, limited(&PdsService::getServiceAuth))
      .add("POST", nsid::kPutRecord, limited(&PdsService::putRecord))
      .add("GET", "com.atproto.repo.getRecord", limited(&PdsService::getRecord));
}

void PdsService::expireAccessTokens() {
  std::lock_guard lock(mutex_);
  // If the next serial is 5, the boundary becomes 5: tokens up to 4 are refused from now on, and
  // the next session gets 5 and is live. Refresh tokens have no serial and stay usable.
  firstLiveAccessSerial_ = nextAccessSerial_;
}

nlohmann::json PdsService::openSession(const Account& account) {
  std::int64_t now = unixNow();
  std::uint64_t serial = 0;
  {
    // The lock covers just the taking of the serial; signing needs no shared state and runs
    // outside it.
    std::lock_guard lock(mutex_);
    serial = nextAccessSerial_++;
  }
  std::string access = signer_.sign({{"scope", kAccessScope},
                                     {"sub", account.did},
                                     {"aud", did_},
                                     {"iat", now},
                                     {"exp", now + accessLifetime_.count()},
                                     {"jti", std::to_string(serial)}});
  // The random "jti" matters here: checkRefreshToken remembers spent tokens by their whole text,
  // and two logins of one account in the same second could otherwise yield equal ones.
  std::string refresh = signer_.sign({{"scope", kRefreshScope},
                                      {"sub", account.did},
                                      {"aud", did_},
                                      {"iat", now},
                                      {"exp", now + kRefreshLifetime},
                                      {"jti", randomTokenId()}});
  // An account without a handle is reported under the atproto placeholder, so the member is never
  // empty.
  return {{"accessJwt", access},
          {"refreshJwt", refresh},
          {"handle", account.handle.empty() ? "handle.invalid" : account.handle},
          {"did", account.did}};
}

// Gives the DID of the account the access token stands for. It takes the mutex itself, so handlers
// call it before they lock.
std::expected<std::string, XrpcError> PdsService::authenticate(const Exchange& exchange) const {
  std::optional<std::string> token = exchange.bearerToken();
  if (!token) return std::unexpected(authenticationRequired());
  auto claims = signer_.verify(*token);
  if (!claims) return std::unexpected(XrpcError{400, "InvalidToken", "Token could not be verified"});
  if (textMember(*claims, "scope") != kAccessScope)
    return std::unexpected(XrpcError{400, "InvalidToken", "Bad token scope"});
  std::optional<std::int64_t> exp = integerMember(*claims, "exp");
  std::uint64_t serial = accessSerial(*claims);
  {
    std::lock_guard lock(mutex_);
    // Either test ends a token: its own expiry, or a serial below the boundary. The lock is for
    // the boundary, which expireAccessTokens() may move while requests are being served.
    if (!exp || *exp <= unixNow() || serial < firstLiveAccessSerial_) return std::unexpected(expiredToken());
  }
  std::optional<std::string> did = textMember(*claims, "sub");
  if (!did || !accounts_.find(*did)) return std::unexpected(XrpcError{400, "InvalidToken", "Unknown account"});
  return *did;
}

std::expected<Account, XrpcError> PdsService::checkRefreshToken(const Exchange& exchange) {
  std::optional<std::string> token = exchange.bearerToken();
  if (!token) return std::unexpected(authenticationRequired());
  auto claims = signer_.verify(*token);
  if (!claims || textMember(*claims, "scope") != kRefreshScope) {
    return std::unexpected(XrpcError{400, "InvalidToken", "Token could not be verified"});
  }
  std::optional<std::int64_t> exp = integerMember(*claims, "exp");
  if (!exp || *exp <= unixNow()) return std::unexpected(expiredToken());
  {
    // Refresh tokens are single-use: a client that refreshes hands in the
    // token it was last given.
    std::lock_guard lock(mutex_);
    // insert() tests and marks in one step, so of two concurrent refreshes with the same token
    // just one succeeds. Since signature, scope and expiry were checked above, a token refused
    // there is not recorded. One that gets this far is spent even if its account then proves
    // unknown.
    if (!spentRefreshTokens_.insert(*token).second) {
      return std::unexpected(XrpcError{400, "ExpiredToken", "Token has been revoked"});
    }
  }
  std::optional<Account> account = accounts_.find(textMember(*claims, "sub").value_or(""));
  if (!account) return std::unexpected(XrpcError{400, "InvalidToken", "Unknown account"});
  return *account;
}

void PdsService::createSession(Exchange& exchange) {
  nlohmann::json body = exchange.jsonBody();
  std::optional<std::string> identifier = textMember(body, "identifier");
  std::optional<std::string> password = textMember(body, "password");
  // Placed after the body is read, since the limit wants the identifier, but before the fields and
  // the password are checked, so that failed logins pass through the limiter too.
  if (!rateLimits_.admit(exchange, identifier)) return;
  if (!identifier || !password) {
    return exchange.replyError(invalidRequest("identifier and password are required"));
  }
  std::optional<Account> account = accounts_.find(*identifier);
  // An unknown account and a wrong password get the same answer.
  if (!account || account->password != *password) {
    return exchange.replyError({401, "AuthenticationRequired", "Invalid identifier or password"});
  }
  nlohmann::json session = openSession(*account);
  // An inactive account still logs in and receives working tokens; the session merely says so in
  // added members. For active accounts both members are left out.
  if (!account->active) {
    session["active"] = false;
    if (!account->status.empty()) session["status"] = account->status;
  }
  exchange.replyJson(200, session);
}

// Answers with a whole new pair. The refresh token handed in is spent, but access tokens from
// earlier sessions stay live until they expire or expireAccessTokens() is called.
void PdsService::refreshSession(Exchange& exchange) {
  auto account = checkRefreshToken(exchange);
  if (!account) return exchange.replyError(account.error());
  exchange.replyJson(200, openSession(*account));
}

void PdsService::getServiceAuth(Exchange& exchange) {
  auto did = authenticate(exchange);
  if (!did) return exchange.replyError(did.error());
  const httplib::Request& request = exchange.request();
  if (!request.has_param("aud")) return exchange.replyError(invalidRequest("Params must have the property \"aud\""));
  if (!isServiceAudience(request.get_param_value("aud"))) {
    return exchange.replyError(invalidRequest("aud must be a valid atproto DID or did#serviceId reference"));
  }
  auto exp = serviceTokenExpiry(request);
  if (!exp) return exchange.replyError(exp.error());
  // An absent "lxm" is not refused: get_param_value() gives an empty text for it, which is signed
  // as it is.
  ServiceTokenClaims claims{*did, request.get_param_value("aud"), request.get_param_value("lxm"), *exp};
  exchange.replyJson(200, {{"token", mintServiceToken(signer_, claims)}});
}

void PdsService::putRecord(Exchange& exchange) {
  auto did = authenticate(exchange);
  if (!did) return exchange.replyError(did.error());
  nlohmann::json body = exchange.jsonBody();
  std::optional<std::string> repo = textMember(body, "repo");
  std::optional<std::string> collection = textMember(body, "collection");
  std::optional<std::string> rkey = textMember(body, "rkey");
  const nlohmann::json* record = member(body, "record");
  if (!repo || !collection || !rkey || collection->empty() || rkey->empty() || !record || !record->is_object()) {
    return exchange.replyError(invalidRequest("repo, collection, rkey and record are required"));
  }
  std::optional<Account> owner = accounts_.find(*repo);
  // `repo` may be a handle or a DID, so it is resolved first and compared by DID with the token's
  // account.
  if (!owner || owner->did != *did) return exchange.replyError(invalidRequest("repo is not the authenticated account"));
  // A record without "$type" fails here as well, because an empty optional never equals the
  // collection.
  if (textMember(*record, "$type") != *collection) {
    std::string actual = textMember(*record, "$type").value_or("");
    return exchange.replyError(invalidRequest(fmt::format("Invalid $type: expected {}, got {}", *collection, actual)));
  }
  std::string uri = recordUri(*did, *collection, *rkey);
  // The digest is taken over the text toJson() gives for the record, so writing the same content
  // again yields the same CID.
  std::string cid = cidV1(CidCodec::DagCbor, sha256(toJson(*record)));
  {
    std::lock_guard lock(mutex_);
    // Replaces an earlier record under the same URI; the previous value is not kept.
    records_[uri] = {cid, *record};
  }
  exchange.replyJson(200, {{"uri", uri}, {"cid", cid}, {"validationStatus", "unknown"}});
}

void PdsService::getRecord(Exchange& exchange) {
  const httplib::Request& request = exchange.request();
  std::optional<Account> owner = accounts_.find(request.get_param_value("repo"));
  // An unknown repo is put into the URI as it was sent, so the request ends in RecordNotFound with
  // that text in its message.
  std::string uri = recordUri(owner ? owner->did : request.get_param_value("repo"),
                              request.get_param_value("collection"), request.get_param_value("rkey"));
  // Held until the reply is made, because `it` points into the table that a concurrent putRecord
  // may overwrite.
  std::lock_guard lock(mutex_);
  auto it = records_.find(uri);
  if (it == records_.end()) return exchange.replyError({400, "RecordNotFound", "Could not locate record: " + uri});
  exchange.replyJson(200, {{"uri", uri}, {"cid", it->second.cid}, {"value", it->second.value}});
}

}  // namespace oxel::testing
