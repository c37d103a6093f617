#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oxel {

// Hints: one line of advice after an error line, for failures whose next step
// is not obvious from the error's own text. The error's text stays as it is;
// the hint is shown on a line of its own below it (errorReport).

// What the user set, which the hints name back to them.
struct HintFacts {
  std::string_view server{};  // --server/OXEL_SERVER as the command used it
  std::string_view user{};    // --user/OXEL_USER
  int retries = 0;            // --retry/OXEL_RETRY
};

// The error with the hint that fits it attached, unless it carries one
// already: a --server without a scheme, a user that is no handle or DID, a
// refused password, a login refused by a rate limit, an answer that is no
// instance's, retries that ran out or stopped early, descriptors that ran
// out.
Error withHint(Error error, const HintFacts& facts);
Status withHint(Status status, const HintFacts& facts);

// The error, when descriptors ran out, with the hint that names the limit
// and, for a batch of several jobs side by side, --jobs to lower; any other
// error as it is.
Error withDescriptorHint(Error error, int jobs);

// Why `text` is no handle or DID, in words a user can act on; empty when the
// text reads as one.
std::string identifierHint(std::string_view text);

// "did you mean --tag?" for the registered flag nearest to a mistyped one;
// empty when none is near. A password flag is pointed to the environment.
std::string unknownFlagHint(std::string_view typed, const std::vector<std::string>& names);

// A usage error that says so when a flag stands among the positional
// arguments, where the parser took it for an argument.
Error usageError(std::string usage, const std::vector<std::string>& positional);

// What the user reads for a failed command: "oxel: " and the explanation
// (explainError), then the hint, if any, on a line of its own. Both lines are
// escaped, since both may hold what came from outside.
std::string errorReport(const Error& error);

}  // namespace oxel
