#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "base/error.h"
#include "jwt.h"
#include "loopback_server.h"
#include "sandbox_accounts.h"
#include "sandbox_rate_limits.h"

namespace oxel::testing {

// What a service-auth token says: who asks (iss), for which service (aud),
// for which one method (lxm), and until when (exp, Unix seconds).
struct ServiceTokenClaims {
  std::string iss;
  std::string aud;
  std::string lxm;
  std::int64_t exp = 0;
};

std::string mintServiceToken(const TokenSigner& signer, const ServiceTokenClaims& claims);

// The personal data server of the sandbox accounts: password login, token
// refresh, service-auth tokens and a record store. Its refusals:
//   wrong identifier or password    401 AuthenticationRequired "Invalid identifier or password"
//   no bearer token                 401 AuthenticationRequired
//   a token it did not make, or of the wrong kind     400 InvalidToken
//   an expired access token         400 ExpiredToken "Token has expired"
//   a refresh token used twice      400 ExpiredToken "Token has been revoked"
//   getServiceAuth without aud      400 InvalidRequest; exp in the past or over an
//                                   hour ahead: 400 BadExpiration (no exp: 60 s)
//   putRecord for another repo      400 InvalidRequest; record $type other than
//                                   the collection: 400 InvalidRecord
//   a call past a rate limit        429 RateLimitExceeded (see PdsRateLimits)
class PdsService {
 public:
  PdsService(const AccountBook& accounts, const TokenSigner& signer, std::chrono::seconds accessLifetime,
             const RateLimitOptions& rateLimits, const Clock& clock);

  // What its server answers; the routes use this service.
  Routes routes();
  // Every access token handed out so far counts as expired from now on;
  // refresh tokens stay good.
  void expireAccessTokens();
  const PdsRateLimits& rateLimits() const { return rateLimits_; }

 private:
  nlohmann::json openSession(const Account& account);
  std::expected<std::string, XrpcError> authenticate(const Exchange& exchange) const;
  std::expected<Account, XrpcError> checkRefreshToken(const Exchange& exchange);

  void createSession(Exchange& exchange);
  void refreshSession(Exchange& exchange);
  void getServiceAuth(Exchange& exchange);
  void putRecord(Exchange& exchange);
  void getRecord(Exchange& exchange);

  struct StoredRecord {
    std::string cid;
    nlohmann::json value;
  };

  const AccountBook& accounts_;
  const TokenSigner& signer_;
  std::chrono::seconds accessLifetime_;
  std::string did_;
  PdsRateLimits rateLimits_;

  mutable std::mutex mutex_;
  std::uint64_t nextAccessSerial_ = 0;
  std::uint64_t firstLiveAccessSerial_ = 0;
  std::set<std::string> spentRefreshTokens_;
  std::map<std::string, StoredRecord> records_;  // by at:// URI
};

}  // namespace oxel::testing
