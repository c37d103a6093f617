#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "did_document.h"
#include "error.h"
#include "expiring_cache.h"

namespace oxel {

class HttpClient;

struct IdentitySettings {
  std::string plcUrl = "https://plc.directory";
  // Handles ending in one of these never ask DNS: their host answers over HTTPS.
  std::vector<std::string> dnsSkipSuffixes = {".bsky.social"};
  // Name servers ("127.0.0.1:5353") used instead of the system's.
  std::vector<std::string> dnsServers;
  // For tests: "host:443" -> "127.0.0.1:PORT", where HTTPS connections for
  // that host really go. The host name is still what TLS verifies.
  std::map<std::string, std::string> connectTo;
  // For tests: the clock the cache ages its entries by.
  SteadyClock clock = [] { return std::chrono::steady_clock::now(); };

  // OXEL_PLC_URL and OXEL_DNS_SKIP_SUFFIXES over the defaults.
  static IdentitySettings fromEnvironment();
};

// AT Protocol identity lookup with a process-wide cache: a handle or DID to
// the account's DID, verified handle and DID document.
class IdentityDirectory {
 public:
  explicit IdentityDirectory(IdentitySettings settings = {});
  ~IdentityDirectory();
  IdentityDirectory(const IdentityDirectory&) = delete;
  IdentityDirectory& operator=(const IdentityDirectory&) = delete;

  static std::unique_ptr<IdentityDirectory> fromEnvironment();

  // A text beginning "did:" is looked up as a DID, anything else as a handle.
  // The caller has checked its syntax.
  Result<ResolvedIdentity> lookup(const Context& context, std::string_view atIdentifier);

  // The DID that a handle names, before any check against the DID document.
  Result<std::string> resolveHandle(const Context& context, std::string_view handle);

 private:
  Result<ResolvedIdentity> lookupHandle(const Context& context, const std::string& handle);
  Result<ResolvedIdentity> lookupDid(const Context& context, const std::string& did);
  Result<ResolvedIdentity> resolveDid(const Context& context, const std::string& did);
  Result<std::string> verifiedHandle(const Context& context, const ResolvedIdentity& identity);
  // Made on first use, so that a run that resolves nothing never starts the HTTP layer.
  HttpClient& http();

  IdentitySettings settings_;
  std::once_flag httpCreated_;
  std::unique_ptr<HttpClient> http_;
  ExpiringCache<Result<std::string>> handles_;
  ExpiringCache<Result<ResolvedIdentity>> identities_;
};

}  // namespace oxel
