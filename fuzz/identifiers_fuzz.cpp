// The checks on account identifiers and instance domains: handles, DIDs, the
// at-identifier a user types, reserved top-level labels, bare domains and the
// host of a did:web DID. The whole input is the text checked.
//
// Beside not crashing: the checks agree with one another, an accepted handle
// comes back in lower case and still passes, and nothing accepted breaks the
// limits the checks promise.

#include <algorithm>

#include "atproto/syntax.h"
#include "base/ascii.h"
#include "cli/config.h"
#include "fuzz_support.h"

namespace oxel::fuzz {
namespace {

void checkHandle(std::string_view text) {
  Status valid = validateHandle(text);
  Result<std::string> parsed = parseHandle(text);
  require(valid.has_value() == parsed.has_value(), "parseHandle accepts what validateHandle accepts");
  if (!parsed) return;
  require(text.size() <= 253 && text.find('.') != std::string_view::npos, "a handle is short and dotted");
  require(*parsed == toLowerAscii(text), "a parsed handle is the text in lower case");
  require(validateHandle(*parsed).has_value(), "a lower-cased handle still passes");
  require(isDisallowedTld(text) == isDisallowedTld(*parsed), "reserved labels compare without case");
}

void checkDid(std::string_view text) {
  if (!validateDid(text)) return;
  require(text.starts_with("did:") && text.size() <= 2048, "a DID is short and starts with did:");
  require(!validateHandle(text), "no text is both a DID and a handle");
}

void checkAtIdentifier(std::string_view text) {
  Result<AtIdentifier> id = parseAtIdentifier(text);
  if (text.starts_with("did:")) {
    require(id.has_value() == validateDid(text).has_value(), "a did: text is read as a DID");
    if (id) require(id->isDid && id->text == text, "a DID is kept unchanged");
    return;
  }
  Result<std::string> handle = parseHandle(text);
  require(id.has_value() == handle.has_value(), "any other text is read as a handle");
  if (id) require(!id->isDid && id->text == *handle, "a handle is kept in lower case");
}

void checkDomain(std::string_view text) {
  if (validateDomain(text)) {
    require(text.find_first_of("/@:") == std::string_view::npos, "a bare domain has no scheme, path, user or port");
  }
  std::optional<std::string> host = didWebDomain(text);
  if (!host) return;
  require(text.starts_with("did:web:") && !host->empty(), "only a did:web DID names a host");
  Config config;
  config.aud = std::string(text);
  require(config.publicBase() == "https://" + *host, "a did:web audience gives the public base");
}

}  // namespace
}  // namespace oxel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxel::fuzz;
  std::string_view text = asText(data, size);
  checkHandle(text);
  checkDid(text);
  checkAtIdentifier(text);
  checkDomain(text);
  return 0;
}
