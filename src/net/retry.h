#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/reporter.h"

namespace oxel {

// A PDS's window is five minutes: a wait for one to open again is at most
// that, and a minute more covers clocks that disagree.
inline constexpr std::chrono::minutes kDefaultMaxWait{6};

// How persistently a command talks to the network: how many more times a
// call is tried after a passing failure, and how long a request may sit
// without moving a byte (0: for ever).
struct NetworkPolicy {
  int retries = 0;
  std::chrono::milliseconds idleTimeout{0};
  // The longest wait for a server's rate limit to open again.
  std::chrono::milliseconds maxWait{kDefaultMaxWait};
};

// Which passing failures a call may be tried again after.
enum class RetryScope {
  Repeatable,  // any: making the call twice does no harm
  Login,       // only a connection failure or a server error (5xx); never a refusal or a rate limit
  Unsent,      // only a failure before the request went out, so that the server cannot have acted on it
};

// A failure that another try may get past, and what the server asked for.
struct PassingFailure {
  std::string reason;  // for the warning line; text from the server is quoted
  std::optional<std::chrono::seconds> requestedWait;
};

// Whether `error` may pass with another try of a call of `scope`: the
// connection refused, reset or closed before a whole answer, a name server
// that did not answer, an idle timeout, or HTTP 408, 429, 500, 502, 503 or
// 504. A cancelled command never is.
std::optional<PassingFailure> passingFailure(const Error& error, RetryScope scope);

// The wait before retry number `retry` (1 for the first): 1 s, doubled for
// each further retry up to 30 s, times `jitter` (0.5 to 1, so that clients
// that failed together do not come back together), in whole tenths of a
// second.
std::chrono::milliseconds backoffDelay(int retry, double jitter);

// A server that asks for a longer wait than this is not tried again: a try
// any sooner is bound to fail.
inline constexpr std::chrono::seconds kLongestRequestedWait{60};

// What an attempt tells the loop that runs it: the call it makes now, and
// which of its failures may be tried again.
class Attempt {
 public:
  void calling(std::string_view call, RetryScope scope) {
    call_ = std::string(call);
    scope_ = scope;
  }
  const std::string& call() const { return call_; }
  RetryScope scope() const { return scope_; }

 private:
  std::string call_;
  RetryScope scope_ = RetryScope::Repeatable;
};

// Who hears of each retry, and what goes before the call's name in what
// they hear, as "upload: a.txt" (may be empty).
struct RetryReport {
  Reporter& reporter;
  std::string prefix;
};

// A number from 0.5 to 1 for the back-off's jitter each time it is asked.
using Jitter = std::function<double()>;

// A fresh random draw at each call: what a command gives its retries, so
// that clients that failed together spread apart.
double randomJitter();

// What the waits between tries run on: the clock they are slept on and the
// source of their jitter, both handed in so that a test waits on a fake
// clock with a fixed jitter and can tell each wait's length exactly.
struct RetryWaits {
  const Clock& clock;
  Jitter jitter;
};

// Every try allowed failed with a passing failure; the last one is the cause.
inline constexpr ErrorKind kRetriesExhausted{"retries exhausted"};
// Not tried again: the server asked for a longer wait than is ever waited.
inline constexpr ErrorKind kRetryWaitRefused{"retry wait refused"};

// After try number `number` of a call failed with `failure`: the failure
// itself, marked with why the trying stops, when no other try is to come;
// otherwise the retry is reported and its wait waited out on `waits`, by the
// back-off above or longer when the server asks for more. Cancelling the
// context ends a wait at once.
Status waitToRetry(const Context& context, int retries, const RetryWaits& waits, const RetryReport& report,
                   const Attempt& attempt, Error failure, int number);

// Runs `attempt` once, and again after each passing failure while the
// retries last (waitToRetry), and gives back the outcome of the last try:
// the value of the one that succeeded, or the failure that ended the
// trying. With no retries the first outcome is the result, exactly as
// without the loop.
template <class Try>
  requires std::invocable<Try&, Attempt&>
std::invoke_result_t<Try&, Attempt&> withRetries(const Context& context, int retries, const RetryWaits& waits,
                                                 const RetryReport& report, Try&& attempt) {
  for (int number = 1;; ++number) {
    Attempt current;
    std::invoke_result_t<Try&, Attempt&> outcome = attempt(current);
    if (outcome) return outcome;
    if (Status again = waitToRetry(context, retries, waits, report, current, std::move(outcome.error()), number);
        !again) {
      return std::unexpected(std::move(again.error()));
    }
  }
}

}  // namespace oxel
