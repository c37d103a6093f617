#pragma once

#include <string_view>

#include "base/error.h"

namespace oxel {

// The kinds of a failed resolution of a handle or DID. Each kind's name is
// the leading text of its errors.
inline constexpr ErrorKind kHandleNotFound{"handle not found"};
inline constexpr ErrorKind kHandleResolutionFailed{"handle resolution failed"};
inline constexpr ErrorKind kDidNotFound{"DID not found"};
inline constexpr ErrorKind kDidResolutionFailed{"DID resolution failed"};

// "<kind's name>: detail", carrying the kind so that callers can tell the
// kinds of failure apart without reading texts.
Error identityError(const ErrorKind& kind, std::string_view detail);

// "<kind's name>: detail", where detail already ends with the cause's text;
// the cause stays reachable (a cancellation, say).
Error identityError(const ErrorKind& kind, std::string_view detail, Error cause);

// The kind's name alone.
Error identityError(const ErrorKind& kind);

}  // namespace oxel
