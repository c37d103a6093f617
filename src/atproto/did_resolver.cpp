/*
 * Fetches the raw body of a DID document over HTTP, choosing the place to ask by the DID's method.
 * fetchDidDocument picks the PLC directory or the did:web host, and both paths sort the answer
 * alike: 404 means the DID does not exist, any other status but 200 means resolution failed. The
 * body is returned unparsed, so checking that it is for the right DID is left to the caller.
 */
#include "atproto/did_resolver.h"

#include <fmt/format.h>

#include "atproto/identity_errors.h"
#include "atproto/identity_settings.h"
#include "atproto/resolution_http.h"
#include "atproto/syntax.h"
#include "base/ascii.h"

namespace oxel {
namespace {

// Far beyond any DID document in use; the bound keeps a hostile directory
// or did:web host from filling memory.
constexpr size_t kMaxDidDocument = 64u << 10;

// "did:PLC:abc" gives "plc". Without a second colon the inner find yields npos and substr takes
// all that is left, so "did:plc" gives "plc" as well.
std::string methodOf(std::string_view did) {
  std::string_view rest = did.substr(did.find(':') + 1);
  return toLowerAscii(rest.substr(0, rest.find(':')));
}

Result<std::string> fetchPlc(const Context& context, const IdentitySettings& settings, HttpClient& http,
                             std::string_view did) {
  auto answer = getForResolution(context, http, fmt::format("{}/{}", settings.plcUrl, did), kMaxDidDocument);
  if (!answer) {
    return fail(identityError(kDidResolutionFailed, fmt::format("PLC directory lookup: {}", answer.error().text()),
                              answer.error()));
  }
  if (answer->status == 404) return fail(identityError(kDidNotFound, "PLC directory 404"));
  if (answer->status != 200) {
    return fail(identityError(kDidResolutionFailed, fmt::format("PLC directory status {}", answer->status)));
  }
  // The move is needed to avoid a copy, since a member of a local is not moved implicitly on
  // return.
  return std::move(answer->body);
}

Result<std::string> fetchWeb(const Context& context, const IdentitySettings& settings, HttpClient& http,
                             std::string_view did) {
  // The prefix is cut by length, not by matching it, so a method written in capitals, which
  // methodOf lowers, leaves the same host.
  std::string_view host = did.substr(std::string_view("did:web:").size());
  // The host is checked before it becomes part of a URL, so nothing is requested for an identifier
  // that fails here.
  if (!validateHandle(host)) return fail(fmt::format("did:web identifier not a simple hostname: {}", did));
  if (isDisallowedTld(host)) return fail(fmt::format("did:web hostname has disallowed TLD: {}", host));
  auto answer = getForResolution(context, http, httpsUrl(settings, host, "/.well-known/did.json"), kMaxDidDocument);
  if (!answer) {
    // A host name that does not exist counts as a missing DID; every other transport failure
    // leaves open whether the DID exists.
    if (hasKind(answer.error(), kHostNotFound)) {
      return fail(identityError(kDidNotFound, "DNS NXDOMAIN"));
    }
    return fail(identityError(kDidResolutionFailed,
                              fmt::format("did:web HTTP well-known fetch: {}", answer.error().text()), answer.error()));
  }
  if (answer->status == 404) return fail(identityError(kDidNotFound, "did:web HTTP status 404"));
  if (answer->status != 200) {
    return fail(identityError(kDidResolutionFailed, fmt::format("did:web HTTP status {}", answer->status)));
  }
  return std::move(answer->body);
}

}  // namespace

Result<std::string> fetchDidDocument(const Context& context, const IdentitySettings& settings, HttpClient& http,
                                     std::string_view did) {
  std::string method = methodOf(did);
  if (method == "plc") return fetchPlc(context, settings, http, did);
  if (method == "web") return fetchWeb(context, settings, http, did);
  return fail(fmt::format("DID method not supported: {}", method));
}

}  // namespace oxel
