/*
 * Decides whether a failed call is worth another try and, if so, waits until it is due. After each
 * failed try, withRetries calls waitToRetry, which has passingFailure judge the error by its kind,
 * HTTP status and the attempt's scope. It then either hands the error back, which ends the loop,
 * or announces the retry and sleeps for the back-off or the server's longer wait. Success here
 * means "try again", not that the call worked. Nothing is kept between calls: the try number comes
 * from the caller.
 */
#include "net/retry.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "base/quote.h"
#include "net/transport_errors.h"
#include "net/xrpc_error.h"

namespace oxel {
namespace {

constexpr std::chrono::milliseconds kFirstBackoff{1000};
constexpr std::chrono::milliseconds kLongestBackoff{30000};

// Covers each status passesInScope accepts; one added there needs a phrase here, or describe
// leaves a blank after the number.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

bool isServerError(int status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

bool passesInScope(int status, RetryScope scope) {
  switch (scope) {
    case RetryScope::Repeatable:
      return status == 408 || status == 429 || isServerError(status);
    case RetryScope::Login:
      return isServerError(status);
    case RetryScope::Unsent:
      return false;
  }
  return false;
}

bool isConnectionFailure(const Error& error) {
  return hasKind(error, kConnectFailed) || hasKind(error, kConnectionLost) || hasKind(error, kIdleTimeout) ||
         hasKind(error, kTimedOut);
}

// The innermost cause: what went wrong, without the prefixes that say where.
const Error& rootCause(const Error& error) {
  // The result refers into `error`, so it is valid only as long as that is.
  const Error* e = &error;
  while (e->cause() != nullptr) e = e->cause();
  return *e;
}

std::string describe(const XrpcError& answer) {
  std::string out = fmt::format("{} {}", answer.status, reasonPhrase(answer.status));
  if (answer.name.empty()) return out;
  return out + ": " + quote(answer.message.empty() ? answer.name : answer.name + ": " + answer.message);
}

void announce(const RetryReport& report, const Attempt& attempt, const PassingFailure& failure,
              std::chrono::milliseconds delay, int next, int total) {
  std::string call = report.prefix.empty() ? attempt.call() : report.prefix + ": " + attempt.call();
  report.reporter.retrying(
      {.call = std::move(call), .reason = failure.reason, .wait = delay, .attempt = next, .attempts = total});
}

}  // namespace

double randomJitter() {
  std::random_device seed;
  std::minstd_rand generator(seed());
  return std::uniform_real_distribution<double>(0.5, 1.0)(generator);
}

std::optional<PassingFailure> passingFailure(const Error& error, RetryScope scope) {
  // Checked first, so that a cancelled call is not retried even if its error also carries a
  // connection kind.
  if (hasKind(error, kCanceled)) return std::nullopt;
  if (isConnectionFailure(error)) {
    if (scope == RetryScope::Unsent && !hasKind(error, kRequestNotSent)) return std::nullopt;
    return PassingFailure{rootCause(error).text(), std::nullopt};
  }
  const XrpcError* answer = findDetail<XrpcError>(error);
  // Under Unsent no status passes: an answer shows that the request went out.
  if (answer == nullptr || !passesInScope(answer->status, scope)) return std::nullopt;
  return PassingFailure{describe(*answer), answer->retryAfter};
}

std::chrono::milliseconds backoffDelay(int retry, double jitter) {
  std::chrono::milliseconds base = kFirstBackoff;
  // Stopping at the cap keeps a large `retry` from overflowing: 16 s doubles to 32 s, which is
  // then cut to 30 s.
  for (int i = 1; i < retry && base < kLongestBackoff; ++i) base *= 2;
  base = std::min(base, kLongestBackoff);
  // Counted in tenths of a second so that rounding lands on them: retry 3 with jitter 0.73 gives
  // 4000 * 0.73 / 100 = 29.2, so 2900 ms.
  const double tenths = static_cast<double>(base.count()) * std::clamp(jitter, 0.5, 1.0) / 100.0;
  return std::chrono::milliseconds(std::lround(tenths) * 100);
}

Status waitToRetry(const Context& context, int retries, const RetryWaits& waits, const RetryReport& report,
                   const Attempt& attempt, Error failure, int number) {
  std::optional<PassingFailure> passing = passingFailure(failure, attempt.scope());
  // Zero retries must be handled before the next check, where try 1 > 0 would mark the error as
  // exhausted.
  if (!passing || retries == 0) return fail(std::move(failure));
  // Marked, so that the user can be told why the trying stopped.
  if (number > retries) return fail(withKind(std::move(failure), kRetriesExhausted));
  // Exactly 60 s is still waited out.
  if (passing->requestedWait && *passing->requestedWait > kLongestRequestedWait) {
    return fail(withKind(std::move(failure), kRetryWaitRefused));
  }
  // A server may ask for a longer wait, never a shorter one: "Retry-After:
  // 0" would otherwise turn the retries into a burst.
  std::chrono::milliseconds delay = backoffDelay(number, waits.jitter());
  if (passing->requestedWait) delay = std::max(delay, std::chrono::milliseconds(*passing->requestedWait));
  // Counts tries, not retries: with 3 retries, the first failure announces attempt 2 of 4.
  announce(report, attempt, *passing, delay, number + 1, retries + 1);
  if (!waits.clock.sleepFor(context, delay)) {
    return fail(Error(fmt::format("{}: waiting to try again: interrupted", attempt.call()), kCanceled));
  }
  return {};
}

}  // namespace oxel
