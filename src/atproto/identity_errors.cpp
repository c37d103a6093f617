#include "atproto/identity_errors.h"

#include <fmt/format.h>

namespace oxel {

namespace {

// The fixed leading text of a resolution failure of the given kind
// (ErrorCode::HandleNotFound and the three like it).
std::string_view identityErrorText(ErrorCode code) {
  switch (code) {
    case ErrorCode::HandleNotFound:
      return "handle not found";
    case ErrorCode::HandleResolutionFailed:
      return "handle resolution failed";
    case ErrorCode::DidNotFound:
      return "DID not found";
    case ErrorCode::DidResolutionFailed:
      return "DID resolution failed";
    default:
      return "identity resolution failed";
  }
}

}  // namespace

Error identityError(ErrorCode code, std::string_view detail) {
  return Error(fmt::format("{}: {}", identityErrorText(code), detail), code);
}

Error identityError(ErrorCode code, std::string_view detail, Error cause) {
  return Error(fmt::format("{}: {}", identityErrorText(code), detail), code, std::move(cause));
}

Error identityError(ErrorCode code) {
  return Error(std::string(identityErrorText(code)), code);
}

}  // namespace oxel
