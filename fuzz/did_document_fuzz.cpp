// Reading a DID document fetched during identity resolution. The input's
// first line is the DID it was fetched for; the rest is the document.
//
// Beside not crashing: an accepted document belongs to the DID asked for, the
// handle it declares is a valid handle in lower case, and a PDS endpoint is
// only offered when it reads as a URL.

#include "atproto/did_document.h"
#include "atproto/syntax.h"
#include "base/ascii.h"
#include "fuzz_support.h"
#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxel;
  using fuzz::require;
  auto [did, body] = fuzz::splitFirstLine(fuzz::asText(data, size));
  Result<ResolvedIdentity> identity = readDidDocument(did, body);
  if (!identity) return 0;
  require(identity->did == did && identity->handle.empty(), "the identity is the DID asked for, not yet verified");
  if (Result<std::string> handle = declaredHandle(*identity)) {
    require(validateHandle(*handle).has_value() && *handle == toLowerAscii(*handle),
            "a declared handle is valid and in lower case");
  }
  if (std::optional<std::string> pds = identity->pdsEndpoint()) {
    require(!pds->empty() && parsesAsUrl(*pds), "a PDS endpoint reads as a URL");
  }
  return 0;
}
