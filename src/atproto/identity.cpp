/*
 * Looks up accounts by handle or DID and checks that the two name each other, keeping successes
 * and failures in two caches. A handle is first resolved to a DID, then takes the same path as a
 * DID: lookupDid fetches and reads the document, and verifiedHandle resolves the declared handle
 * back. That step shares the handle cache, so a handle just resolved is normally not asked for
 * again. Results obtained under a cancelled context are returned but not cached.
 */
#include "atproto/identity.h"

#include <fmt/format.h>
#include <cstdlib>

#include "atproto/did_resolver.h"
#include "atproto/handle_resolver.h"
#include "atproto/identity_errors.h"
#include "atproto/resolution_http.h"
#include "atproto/syntax.h"
#include "base/ascii.h"
#include "base/quote.h"

namespace oxel {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// The capacity applies to each of the two caches separately.
constexpr size_t kCacheCapacity = 250000;
constexpr auto kResultLifetime = hours(24);
constexpr auto kFailureLifetime = minutes(2);
constexpr auto kInvalidHandleLifetime = minutes(5);

// Failures are cached too, but briefly: repeated lookups of a bad name stay cheap for two minutes,
// after which a corrected record can be seen.
template <class T>
std::chrono::steady_clock::duration lifetimeOf(const Result<T>& result) {
  return result ? kResultLifetime : kFailureLifetime;
}

// Whether a failed resolution of a declared handle only means the handle is
// not (or no longer) the account's, rather than that the lookup broke.
bool leavesHandleInvalid(const Error& error) {
  return hasKind(error, kHandleNotFound) || hasKind(error, kHandleResolutionFailed);
}

}  // namespace

// The caches take their clock from settings_, not from the parameter, which has been moved from by
// then. This relies on settings_ being declared before them in the class.
IdentityDirectory::IdentityDirectory(IdentitySettings settings)
    : settings_(std::move(settings)),
      handles_(kCacheCapacity, settings_.clock),
      identities_(kCacheCapacity, settings_.clock) {}

// Defined here because the header only forward declares HttpClient, and destroying the unique_ptr
// needs the complete type.
IdentityDirectory::~IdentityDirectory() = default;

HttpClient& IdentityDirectory::http() {
  // call_once lets several threads make the first lookup at once: one creates the client and the
  // others wait for it.
  std::call_once(httpCreated_, [this] { http_ = newResolutionHttpClient(settings_); });
  return *http_;
}

std::unique_ptr<IdentityDirectory> IdentityDirectory::fromEnvironment(const Environment& environment, RequestLog log) {
  IdentitySettings settings = IdentitySettings::fromEnvironment(environment);
  settings.log = log;
  return std::make_unique<IdentityDirectory>(std::move(settings));
}

Result<ResolvedIdentity> IdentityDirectory::lookup(const Context& context, std::string_view atIdentifier) {
  // The prefix test is case-sensitive, and a DID keeps its case, whereas a handle is lowered so
  // that its spellings share one cache entry.
  if (atIdentifier.starts_with("did:")) return lookupDid(context, std::string(atIdentifier));
  return lookupHandle(context, toLowerAscii(atIdentifier));
}

Result<std::string> IdentityDirectory::resolveHandle(const Context& context, std::string_view handle) {
  std::string key = toLowerAscii(handle);
  // A hit may be a remembered failure, which is returned just like a DID.
  if (auto cached = handles_.get(key)) return *cached;
  Result<std::string> did = resolveHandleToDid(context, settings_, http(), key);
  // A cancelled attempt says nothing about the handle: never remember it.
  if (!context.cancelled()) handles_.put(key, did, lifetimeOf(did));
  return did;
}

Result<ResolvedIdentity> IdentityDirectory::lookupHandle(const Context& context, const std::string& handle) {
  auto did = resolveHandle(context, handle);
  if (!did) return fail(did.error());
  auto identity = lookupDid(context, *did);
  if (!identity) return identity;
  // The document must claim the handle in return, or anyone could point a name at another's
  // account. Only its first valid handle counts, so a lookup by a second alias ends in a mismatch.
  // The comparison expects the handle in lower case, as lookup passes it.
  auto declared = declaredHandle(*identity);
  if (!declared) return fail(wrap("could not verify handle/DID match", declared.error()));
  if (*declared != handle) return fail(fmt::format("handle/DID mismatch: {} != {}", *declared, handle));
  return identity;
}

Result<ResolvedIdentity> IdentityDirectory::lookupDid(const Context& context, const std::string& did) {
  if (auto cached = identities_.get(did)) return *cached;
  auto identity = resolveDid(context, did);
  if (context.cancelled()) return identity;
  auto lifetime = lifetimeOf(identity);
  // An identity without a verified handle is a success, yet it is kept five minutes instead of 24
  // hours, so a handle repaired meanwhile soon shows up.
  if (identity && identity->handle == kInvalidHandle) lifetime = kInvalidHandleLifetime;
  identities_.put(did, identity, lifetime);
  return identity;
}

Result<ResolvedIdentity> IdentityDirectory::resolveDid(const Context& context, const std::string& did) {
  auto body = fetchDidDocument(context, settings_, http(), did);
  if (!body) return fail(body.error());
  auto identity = readDidDocument(did, *body);
  if (!identity) return identity;
  auto handle = verifiedHandle(context, *identity);
  if (!handle) return fail(handle.error());
  identity->handle = *handle;
  return identity;
}

// The declared handle when it resolves back to the identity's DID, else
// "handle.invalid". Fails only when resolving it broke in some other way.
Result<std::string> IdentityDirectory::verifiedHandle(const Context& context, const ResolvedIdentity& identity) {
  auto declared = declaredHandle(identity);
  if (!declared) return std::string(kInvalidHandle);
  // This calls resolveHandle and not lookupHandle, which would look up the DID again and recurse.
  auto did = resolveHandle(context, *declared);
  if (did) return *did == identity.did ? *declared : std::string(kInvalidHandle);
  // Cancellation is tested first because a lookup cut short could otherwise pass for an invalid
  // handle.
  if (context.cancelled() || !leavesHandleInvalid(did.error())) return fail(did.error());
  return std::string(kInvalidHandle);
}

Result<ResolvedIdentity> resolveOwner(const Context& context, IdentityDirectory& directory, std::string_view text) {
  Result<AtIdentifier> id = parseAtIdentifier(text);
  if (!id) {
    // The added kind lets callers tell a malformed identifier from an account that could not be
    // resolved.
    return fail(
        withKind(wrap(fmt::format("{} is not a valid handle or DID", quote(text)), id.error()), kInvalidIdentifier));
  }
  Result<ResolvedIdentity> ident = directory.lookup(context, id->text);
  if (!ident) return fail(wrap(fmt::format("resolving {}", text), ident.error()));
  return ident;
}

}  // namespace oxel
