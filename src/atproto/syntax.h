#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace oxel {

// Syntax of AT Protocol identifiers: handles (DNS-style names) and DIDs.
// The checks and their texts follow the protocol's published rules exactly, so
// that an identifier we accept is one every other AT Protocol service accepts.

// A handle: at most 253 characters; two or more dot-separated labels of 1 to 63
// ASCII letters, digits and hyphens, none beginning or ending with a hyphen;
// the last label begins with a letter.
Status validateHandle(std::string_view handle);

// validateHandle, then the handle in lower case: handles compare without case.
Result<std::string> parseHandle(std::string_view handle);

// A DID: at most 2048 characters matching
// ^did:[a-z]+:[a-zA-Z0-9._:%-]*[a-zA-Z0-9._-]$ .
Status validateDid(std::string_view did);

// An identifier the user typed for an account.
struct AtIdentifier {
  bool isDid = false;
  std::string text;  // a DID unchanged, a handle in lower case
};

// Text that should be a handle or DID is neither.
inline constexpr ErrorKind kInvalidIdentifier{"invalid identifier"};

// Text beginning "did:" must be a DID, anything else a handle.
Result<AtIdentifier> parseAtIdentifier(std::string_view text);

// Whether the handle's last label is one that never names a public host
// ("alt", "arpa", "local", "onion", "example", "invalid", "internal",
// "localhost"), compared without case.
bool isDisallowedTld(std::string_view handle);

}  // namespace oxel
