#pragma once

#include "base/error.h"

namespace oxel {

// The kinds of failure of name lookups and HTTP transfers, which callers
// above tell apart: to say "no such handle", or whether trying again can help.
inline constexpr ErrorKind kHostNotFound{"host not found"};      // DNS answered that a name does not exist
inline constexpr ErrorKind kTimedOut{"timed out"};               // a network operation ran out of its time limit
inline constexpr ErrorKind kBodyEndedEarly{"body ended early"};  // a request body ended before its declared length
// No connection to the server could be made (refused, unreachable, timed out).
inline constexpr ErrorKind kConnectFailed{"connect failed"};
// The connection broke before a complete answer arrived.
inline constexpr ErrorKind kConnectionLost{"connection lost"};
// A request moved no byte in either direction for its idle limit.
inline constexpr ErrorKind kIdleTimeout{"idle timeout"};
// The request failed before any of it went out: the server cannot have seen it.
inline constexpr ErrorKind kRequestNotSent{"request not sent"};

}  // namespace oxel
