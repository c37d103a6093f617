#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace oxel {

class HttpClient;
struct IdentitySettings;

// The DID that a handle (in lower case) names: from the "_atproto" TXT record
// in DNS, the handle's own name server, or the handle's host over HTTPS.
// Failures carry kHandleNotFound or kHandleResolutionFailed where
// the answer says which.
Result<std::string> resolveHandleToDid(const Context& context, const IdentitySettings& settings, HttpClient& http,
                                       std::string_view handle);

}  // namespace oxel
