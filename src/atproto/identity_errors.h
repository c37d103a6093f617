#pragma once

#include <string_view>

#include "base/error.h"

namespace oxel {

// "<leading text>: detail", carrying the code so that callers can tell the
// kinds of failure apart without reading texts.
Error identityError(ErrorCode code, std::string_view detail);

// "<leading text>: detail", where detail already ends with the cause's text;
// the cause stays reachable (a cancellation, say).
Error identityError(ErrorCode code, std::string_view detail, Error cause);

// The leading text alone.
Error identityError(ErrorCode code);

}  // namespace oxel
