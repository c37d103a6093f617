#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "atproto/did_document.h"
#include "atproto/identity_settings.h"
#include "base/context.h"
#include "base/error.h"
#include "base/expiring_cache.h"

namespace oxel {

class HttpClient;

// AT Protocol identity lookup with a process-wide cache: a handle or DID to
// the account's DID, verified handle and DID document.
class IdentityDirectory {
 public:
  explicit IdentityDirectory(IdentitySettings settings = {});
  ~IdentityDirectory();
  IdentityDirectory(const IdentityDirectory&) = delete;
  IdentityDirectory& operator=(const IdentityDirectory&) = delete;

  // The settings from the environment, with `log` told of every request.
  static std::unique_ptr<IdentityDirectory> fromEnvironment(const Environment& environment, RequestLog log = {});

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

// Checks the syntax of one handle or DID and looks the account up.
Result<ResolvedIdentity> resolveOwner(const Context& context, IdentityDirectory& directory, std::string_view text);

}  // namespace oxel
