#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace oxel {

// A length of time as people write it on a command line: one or more
// decimal numbers, each with a unit ("ns", "us" or "µs", "ms", "s", "m",
// "h"), as in "2s", "500ms", "1m30s" or "1.5h"; a bare "0" is zero. No sign.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// The shortest form that parseDuration reads back as the same value: "500ms",
// "2s", "1.5s", "1m30s", "1h0m0s"; "0s" for zero.
std::string formatDuration(std::chrono::milliseconds duration);

}  // namespace oxel
