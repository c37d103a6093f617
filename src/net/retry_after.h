#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>

#include "net/http.h"

namespace oxel {

// The wait that a Retry-After value asks for, counted from `now`: a number
// of seconds, or an HTTP date (any of the three forms HTTP allows). A date
// in the past asks for no wait; nullopt when the value is neither.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::time_t now);

// The wait that an answer asks for before the next request: its Retry-After
// header, or, on a 429, the reset of the atproto rate limit (the
// "ratelimit-reset" header, Unix time in seconds). Nullopt when it asks for
// none that can be read.
std::optional<std::chrono::seconds> requestedWait(int status, const HttpHeaders& headers, std::time_t now);

}  // namespace oxel
