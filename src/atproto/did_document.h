#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oxel {

struct ServiceEndpoint {
  std::string type;
  std::string url;
};

struct VerificationKey {
  std::string type;
  std::string publicKeyMultibase;
};

// An account as identity resolution found it: the DID, the verified handle
// (or "handle.invalid"), and what its DID document declares.
struct ResolvedIdentity {
  std::string did;
  std::string handle;
  std::vector<std::string> alsoKnownAs;
  std::map<std::string, ServiceEndpoint> services;  // by the part of the service id after "#"
  std::map<std::string, VerificationKey> keys;      // by the part of the method id after "#"

  // The "atproto_pds" service's endpoint, when it is there and reads as a URL.
  std::optional<std::string> pdsEndpoint() const;
};

inline constexpr std::string_view kInvalidHandle = "handle.invalid";

// Reads a DID document fetched for `did` into an identity whose handle is
// still empty. Fails when the body is no JSON document or names another DID.
Result<ResolvedIdentity> readDidDocument(std::string_view did, std::string_view body);

// The handle that the document claims: the first "at://" entry of
// alsoKnownAs that is followed by a valid handle, in lower case.
Result<std::string> declaredHandle(const ResolvedIdentity& identity);

}  // namespace oxel
