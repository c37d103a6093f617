#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>

#include "net/http.h"
#include "net/rate_limit.h"

namespace oxel {

// The wait that a Retry-After value asks for, counted from `now`: a number
// of seconds, or an HTTP date (any of the three forms HTTP allows). A date
// in the past asks for no wait; nullopt when the value is neither.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::time_t now);

// The wait that an answer asks for before the next request: its Retry-After
// header, or, on a 429, the reset of its rate limit (RateLimit-Reset, read as
// readRateLimit reads it). Nullopt when it asks for none that can be read.
std::optional<std::chrono::seconds> requestedWait(int status, const HttpHeaders& headers, std::time_t now);

// The rate limit an answer states in its RateLimit-Limit, RateLimit-Remaining,
// RateLimit-Reset and RateLimit-Policy headers ("3000", "2988", "1767520800",
// "3000;w=300"), as a PDS sends them on every answer of a limited route, a
// refusal included. The reset is Unix time in seconds; a value too small to
// be one (before 2001) is read as seconds from now, as some servers send it,
// so that it never reads as a window long open. Nullopt unless the limit,
// the remaining calls and the reset all read as whole numbers that are not
// negative; a remainder above the limit counts as the limit, and a policy
// that does not read leaves the window unknown.
std::optional<RateLimit> readRateLimit(const HttpHeaders& headers, std::time_t now);

}  // namespace oxel
