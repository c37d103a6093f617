/*
 * Finds the DID that a handle names by trying up to three sources in turn. resolveHandleToDid asks
 * DNS for the TXT record through the configured servers, then through the handle's own name server
 * if those found nothing, and at last the handle's host over HTTPS. The kind on each error steers
 * this: kHandleNotFound says a source has no answer, kHandleResolutionFailed that it broke or
 * answered badly. Cancelling the context stops the move to the next source.
 */
#include "atproto/handle_resolver.h"

#include <algorithm>

#include <fmt/format.h>

#include "atproto/did_document.h"
#include "atproto/identity_errors.h"
#include "atproto/identity_settings.h"
#include "atproto/resolution_http.h"
#include "atproto/syntax.h"
#include "base/ascii.h"
#include "net/dns.h"

namespace oxel {
namespace {

using std::chrono::milliseconds;

constexpr size_t kMaxWellKnownBody = 2048;

DnsSettings systemDns(const IdentitySettings& settings) {
  DnsSettings dns;
  dns.servers = settings.dnsServers;
  dns.attemptTimeout = milliseconds(3000);
  return dns;
}

// Starts from the usual settings but allows a single attempt, with the total limit equal to that
// attempt's timeout, so this extra query adds at most about five seconds.
DnsSettings ownNameServerDns(const IdentitySettings& settings) {
  DnsSettings dns = systemDns(settings);
  dns.attemptTimeout = milliseconds(5000);
  dns.attempts = 1;
  dns.limit = milliseconds(5000);
  return dns;
}

// The DID in the first "did=" record, or why there is none.
Result<std::string> didFromTxt(std::string_view handle, const Result<std::vector<std::string>>& records) {
  if (!records) {
    if (hasKind(records.error(), kHostNotFound)) {
      return fail(identityError(kHandleNotFound, handle));
    }
    return fail(identityError(kHandleResolutionFailed, records.error().text(), records.error()));
  }
  // The first "did=" record decides. With "did=junk" ahead of a valid record the result is a
  // failure, not the second record's DID; records without the prefix are ignored.
  for (const std::string& record : *records) {
    if (!record.starts_with("did=")) continue;
    std::string did = record.substr(4);
    if (auto valid = validateDid(did); !valid) {
      return fail(identityError(kHandleResolutionFailed,
                                fmt::format("invalid DID in handle DNS record: {}", valid.error().text()),
                                valid.error()));
    }
    return did;
  }
  // Records without a "did=" among them count as not found, just like a missing name, so
  // resolveWithDns still goes on to the handle's own name server.
  return fail(identityError(kHandleNotFound));
}

bool foundNothing(const Error& error) {
  return hasKind(error, kHandleNotFound);
}

// When the usual name servers know nothing, the handle's own name server may
// already have a record that has not reached them yet.
Result<std::string> askOwnNameServer(const Context& context, const IdentitySettings& settings, std::string_view handle,
                                     Error nothingFound) {
  // These lookups go through the usual servers; only the TXT query below is sent to the handle's
  // own server. When no name server is listed, the caller's earlier error is handed back as the
  // answer.
  auto servers = lookupNs(context, handle, systemDns(settings));
  if (!servers) {
    if (hasKind(servers.error(), kHostNotFound)) return fail(std::move(nothingFound));
    return fail(
        identityError(kHandleResolutionFailed, fmt::format("DNS error: {}", servers.error().text()), servers.error()));
  }
  if (servers->empty()) return fail(std::move(nothingFound));
  // Only the first listed server is asked; the others are not tried if it fails.
  auto records = lookupTxtAt(context, servers->front(), fmt::format("_atproto.{}", handle), ownNameServerDns(settings));
  // Only real failures are reported here. A name that does not exist passes on to didFromTxt,
  // which turns it into kHandleNotFound.
  if (!records && !hasKind(records.error(), kHostNotFound)) {
    return fail(identityError(kHandleResolutionFailed, fmt::format("DNS resolution failed: {}", records.error().text()),
                              records.error()));
  }
  return didFromTxt(handle, records);
}

Result<std::string> resolveWithDns(const Context& context, const IdentitySettings& settings, std::string_view handle) {
  auto records = lookupTxt(context, fmt::format("_atproto.{}", handle), systemDns(settings));
  auto did = didFromTxt(handle, records);
  // A malformed record or a broken lookup is final for DNS; only a plain "not found" is worth a
  // second query.
  if (did || !foundNothing(did.error()) || context.cancelled()) return did;
  return askOwnNameServer(context, settings, handle, did.error());
}

Error wellKnownError(const ErrorKind& kind, std::string_view what, std::string_view handle) {
  return identityError(kind, fmt::format("{} {}", what, handle));
}

Result<std::string> resolveWithHttps(const Context& context, const IdentitySettings& settings, HttpClient& http,
                                     std::string_view handle) {
  std::string url = httpsUrl(settings, handle, "/.well-known/atproto-did");
  auto answer = getForResolution(context, http, std::move(url), kMaxWellKnownBody);
  if (!answer) {
    if (hasKind(answer.error(), kHostNotFound)) {
      return fail(wellKnownError(kHandleNotFound, "DNS NXDOMAIN for HTTP well-known resolution of", handle));
    }
    // Here the body limit was exceeded, so the error names the handle instead of wrapping the
    // transport error.
    if (hasKind(answer.error(), kTooLarge)) {
      return fail(wellKnownError(kHandleResolutionFailed, "HTTP well-known body too large for", handle));
    }
    return fail(identityError(kHandleResolutionFailed,
                              fmt::format("HTTP well-known request error: {}", answer.error().text()), answer.error()));
  }
  if (answer->status == 404) return fail(wellKnownError(kHandleNotFound, "HTTP 404 for", handle));
  if (answer->status != 200) {
    return fail(identityError(kHandleResolutionFailed,
                              fmt::format("HTTP well-known status {} for {}", answer->status, handle)));
  }
  // The body may carry surrounding white space, such as a final newline, which would otherwise
  // make the DID invalid.
  std::string_view body = trimSpace(answer->body);
  if (!validateDid(body)) {
    return fail(wellKnownError(kHandleResolutionFailed, "invalid DID in HTTP well-known for", handle));
  }
  return std::string(body);
}

bool skipsDns(const IdentitySettings& settings, std::string_view handle) {
  for (const std::string& suffix : settings.dnsSkipSuffixes) {
    // Every string ends with the empty string, so an empty suffix in the settings would turn DNS
    // off for all handles. Suffixes match as plain text: ".example.com" covers "a.example.com" but
    // not "example.com".
    if (!suffix.empty() && handle.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

Result<std::string> resolveHandleToDid(const Context& context, const IdentitySettings& settings, HttpClient& http,
                                       std::string_view handle) {
  // Both refusals come before any network request. This one covers the placeholder that stands for
  // an unverified handle and can never name an account.
  if (handle == kInvalidHandle) return fail(wrap("can not resolve handle", Error("invalid handle")));
  if (isDisallowedTld(handle)) return fail("handle top-level domain is disallowed");
  if (skipsDns(settings, handle)) return resolveWithHttps(context, settings, http, handle);

  auto fromDns = resolveWithDns(context, settings, handle);
  // A DID from DNS ends the search, so HTTPS is never asked to confirm it.
  if (fromDns || context.cancelled()) return fromDns;
  auto fromHttps = resolveWithHttps(context, settings, http, handle);
  if (fromHttps) return fromHttps;
  // A definite "not found" over HTTPS adds nothing to DNS's answer; any other
  // HTTPS failure is the more telling one when DNS merely found nothing.
  if (foundNothing(fromDns.error()) && !foundNothing(fromHttps.error())) return fromHttps;
  // DNS's error also stands when DNS itself broke: a DNS timeout followed by HTTP status 500
  // reports the timeout, while "not found" followed by 500 reports the 500.
  return fromDns;
}

}  // namespace oxel
