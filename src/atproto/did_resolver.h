#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace oxel {

class HttpClient;
struct IdentitySettings;

// The DID document of a did:plc (from the PLC directory) or did:web DID (from
// its host over HTTPS), as fetched. Failures carry kDidNotFound or
// DidResolutionFailed where the answer says which.
Result<std::string> fetchDidDocument(const Context& context, const IdentitySettings& settings, HttpClient& http,
                                     std::string_view did);

}  // namespace oxel
