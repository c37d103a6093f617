/*
 * Tests the retry logic on its own, without a network: which errors count as passing, how long the
 * back-off is, and how the loop combines the two. Small helpers build errors shaped like those of
 * a failed connection or an error answer. The loop tests hand withRetries a fake clock with a
 * constant jitter and a callable that fails as planned. That callable can announce its call and
 * scope through the Attempt before it fails, which decides whether it is tried again and what the
 * warning says. Results are then read from the number of attempts, the captured warnings and the
 * sleeps recorded by the clock.
 */
#include "net/retry.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"

#include "base/io.h"
#include "captured_stream.h"
#include "cli/report.h"
#include "fake_clock.h"
#include "net/transport_errors.h"
#include "net/xrpc_error.h"

namespace oxel {
namespace {

// For the time stamps of the reporter's lines.
const SystemClock kSystemClock;

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::CapturedStream;
using testing::FakeClock;

// Builds the error chain of a failed request: a cause with its kind, wrapped in the "Post" text.
// Kinds are told apart by address, so pass the named constant itself and not a copy. The first
// text serves any kind not handled below it.
Error connectionError(const ErrorKind& kind, bool sent) {
  Error cause("connecting to 127.0.0.1:9: connection refused", kind);
  if (&kind == &kConnectionLost) cause = Error("Recv failure: Connection reset by peer", kind);
  if (&kind == &kIdleTimeout) cause = Error("idle timeout: nothing sent or received for 2s", kind);
  Error outer = wrap("Post \"http://127.0.0.1:9/xrpc/x\"", cause);
  if (sent) return outer;
  // The text is read in a statement of its own because outer is moved in the next one, and the
  // order in which arguments are evaluated is not fixed. The new error adds kRequestNotSent and
  // keeps the old chain, with its first kind, inside.
  std::string text = outer.text();
  return Error(std::move(text), kRequestNotSent, std::move(outer));
}

// Wrapped in a context on purpose, so that the classification has to look through the wrapping to
// find the status.
Error answered(int status, std::string name = "", std::string message = "") {
  return wrap("pin", Error(XrpcError{status, std::move(name), std::move(message)}));
}

// Shows how the scopes narrow. Repeatable accepts every passing failure, Login leaves out 408 and
// 429, and Unsent accepts only errors marked as not sent.
TEST(PassingFailure, DependsOnTheFailureAndWhatTheCallAllows) {
  using enum RetryScope;
  struct Case {
    const char* name;
    Error error;
    // An empty list means the failure is final in every scope.
    std::vector<RetryScope> passesIn;
  };
  // Pairs of rows isolate one condition each. The two idle timeouts differ only in whether the
  // request was sent, and that alone decides about Unsent. The name server's timeout carries no
  // such mark, so Unsent rejects it. Among the 5xx rows, 501 is final while 500, 502, 503 and 504
  // pass.
  const Case cases[] = {
      {.name = "refused before sending",
       .error = connectionError(kConnectFailed, false),
       .passesIn = {Repeatable, Login, Unsent}},
      {.name = "reset after sending", .error = connectionError(kConnectionLost, true), .passesIn = {Repeatable, Login}},
      {.name = "idle after sending", .error = connectionError(kIdleTimeout, true), .passesIn = {Repeatable, Login}},
      {.name = "idle before sending",
       .error = connectionError(kIdleTimeout, false),
       .passesIn = {Repeatable, Login, Unsent}},
      {.name = "a name server that did not answer",
       .error = wrap("handle resolution failed", Error("timed out", kTimedOut)),
       .passesIn = {Repeatable, Login}},
      {.name = "a name that does not exist", .error = Error("lookup x: no such host", kHostNotFound), .passesIn = {}},
      {.name = "cancelled", .error = wrap("Post \"u\"", Error("interrupted", kCanceled)), .passesIn = {}},
      {.name = "408", .error = answered(408), .passesIn = {Repeatable}},
      {.name = "429", .error = answered(429, "RateLimitExceeded"), .passesIn = {Repeatable}},
      {.name = "500", .error = answered(500), .passesIn = {Repeatable, Login}},
      {.name = "502", .error = answered(502), .passesIn = {Repeatable, Login}},
      {.name = "503 with an error body", .error = answered(503, "NotReady", "later"), .passesIn = {Repeatable, Login}},
      {.name = "504", .error = answered(504), .passesIn = {Repeatable, Login}},
      {.name = "400", .error = answered(400, "InvalidRequest"), .passesIn = {}},
      {.name = "401", .error = answered(401, "AuthMissing"), .passesIn = {}},
      {.name = "413", .error = answered(413), .passesIn = {}},
      {.name = "501", .error = answered(501), .passesIn = {}},
      {.name = "a file that cannot be opened", .error = Error("open a.txt: no such file or directory"), .passesIn = {}},
  };
  for (const Case& c : cases) {
    // Tests each scope both ways, so a failure accepted where it is not listed is caught as well:
    // 18 errors in 3 scopes give 54 checks.
    for (RetryScope scope : {Repeatable, Login, Unsent}) {
      const bool expected = std::find(c.passesIn.begin(), c.passesIn.end(), scope) != c.passesIn.end();
      EXPECT_EQ(passingFailure(c.error, scope).has_value(), expected)
          << c.name << " in scope " << static_cast<int>(scope);
    }
  }
}

// The reason leaves out the "Post" or "pin" context, because the loop puts the name of the call in
// front of it in the warning.
TEST(PassingFailure, GivesTheReasonWithoutWhereAndTheServersTextQuoted) {
  struct Case {
    Error error;
    const char* reason;
  };
  // Name and message are joined by ": " inside one pair of quotes, and a missing one leaves no
  // trace. In the last row the escape byte and the newline come out as visible text, which keeps
  // the reason on one line.
  const Case cases[] = {
      {.error = connectionError(kConnectionLost, true), .reason = "Recv failure: Connection reset by peer"},
      {.error = answered(503), .reason = "503 Service Unavailable"},
      {.error = answered(503, "NotReady"), .reason = "503 Service Unavailable: \"NotReady\""},
      {.error = answered(502, "Upstream", "gone\x1b[2J\n"), .reason = "502 Bad Gateway: \"Upstream: gone\\x1b[2J\\n\""},
  };
  for (const Case& c : cases) {
    auto failure = passingFailure(c.error, RetryScope::Repeatable);
    ASSERT_TRUE(failure) << c.reason;
    EXPECT_EQ(failure->reason, c.reason);
  }
}

// The server's wait is passed on as it stands, here 7 s; weighing it against the back-off is left
// to the loop.
TEST(PassingFailure, CarriesTheWaitTheServerAskedFor) {
  Error error(XrpcError{.status = 429, .name = "RateLimitExceeded", .message = "", .retryAfter = seconds(7)});
  auto failure = passingFailure(error, RetryScope::Repeatable);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->requestedWait, seconds(7));
}

// Retries count from 1. The step is 1 s doubled for each further retry and capped at 30 s, then
// multiplied by the jitter and rounded to tenths of a second.
TEST(BackoffDelay, DoublesFromOneSecondUpToThirtyWithJitter) {
  struct Case {
    int retry;
    double jitter;
    milliseconds delay;
  };
  // Retry 6 would come to 32 s and is held at 30 s; retry 100 must end there too, without the
  // doubling overflowing. A jitter of 0.66 gives 660 ms, rounded to 700. Jitter outside 0.5 to 1
  // is brought back into it, so 0.0 acts as 0.5 and 7.0 as 1.0.
  const Case cases[] = {
      {.retry = 1, .jitter = 1.0, .delay = milliseconds(1000)},
      {.retry = 2, .jitter = 1.0, .delay = milliseconds(2000)},
      {.retry = 3, .jitter = 1.0, .delay = milliseconds(4000)},
      {.retry = 5, .jitter = 1.0, .delay = milliseconds(16000)},
      {.retry = 6, .jitter = 1.0, .delay = milliseconds(30000)},
      {.retry = 100, .jitter = 1.0, .delay = milliseconds(30000)},
      {.retry = 1, .jitter = 0.5, .delay = milliseconds(500)},
      {.retry = 3, .jitter = 0.75, .delay = milliseconds(3000)},
      {.retry = 1, .jitter = 0.66, .delay = milliseconds(700)},
      {.retry = 1, .jitter = 0.0, .delay = milliseconds(500)},
      {.retry = 1, .jitter = 7.0, .delay = milliseconds(1000)},
  };
  for (const Case& c : cases) EXPECT_EQ(backoffDelay(c.retry, c.jitter), c.delay) << c.retry << " " << c.jitter;
}

// A server that asks for no wait, which gets the back-off's wait all the same.
// Waits on `clock` with the same jitter every time, so that each wait's
// length is known exactly.
RetryWaits fixedWaits(const FakeClock& clock, double jitter) {
  // The lambda holds its own copy of the jitter, since it is called after this function has
  // returned.
  return {clock, [jitter] { return jitter; }};
}

// A 503 passes in the Repeatable and Login scopes but not in Unsent, which the "out of scope" row
// below relies on.
Error busyNow() {
  return Error(XrpcError{.status = 503, .name = "", .message = "", .retryAfter = seconds(0)});
}

TEST(WithRetries, TriesAgainAfterPassingFailuresOnlyWhileRetriesLast) {
  struct Case {
    const char* name;
    int retries;
    std::vector<Error> failures;  // the outcomes before success, in order
    RetryScope scope;
    // In every row this is one more than the warnings, since each warning announces exactly one
    // further attempt.
    int attempts;
    bool succeeds;
    int warnings;
  };
  // "Too many failures" shows the limit: one retry allows two attempts, and the second failure is
  // final even though it would pass again. The last two rows have retries left but stop at once,
  // one for its status and one for its scope.
  const Case cases[] = {
      {.name = "no retries",
       .retries = 0,
       .failures = {busyNow()},
       .scope = RetryScope::Repeatable,
       .attempts = 1,
       .succeeds = false,
       .warnings = 0},
      {.name = "success after two failures",
       .retries = 2,
       .failures = {busyNow(), busyNow()},
       .scope = RetryScope::Repeatable,
       .attempts = 3,
       .succeeds = true,
       .warnings = 2},
      {.name = "too many failures",
       .retries = 1,
       .failures = {busyNow(), busyNow()},
       .scope = RetryScope::Repeatable,
       .attempts = 2,
       .succeeds = false,
       .warnings = 1},
      {.name = "a lasting failure",
       .retries = 3,
       .failures = {answered(400, "InvalidRequest")},
       .scope = RetryScope::Repeatable,
       .attempts = 1,
       .succeeds = false,
       .warnings = 0},
      {.name = "out of scope",
       .retries = 3,
       .failures = {busyNow()},
       .scope = RetryScope::Unsent,
       .attempts = 1,
       .succeeds = false,
       .warnings = 0},
  };
  for (const Case& c : cases) {
    // Stream, context and clock are new for each case, so output and sleeps start from nothing.
    CapturedStream err;
    StreamReporter reporter(err.get(), kSystemClock);
    Context context;
    FakeClock clock;
    int attempts = 0;
    Status outcome =
        withRetries(context, c.retries, fixedWaits(clock, 1.0), {reporter, ""}, [&](Attempt& attempt) -> Status {
          // Must come before the failure is returned, because the loop judges the failure by the
          // scope announced last.
          attempt.calling("dev.oxel.repo.pinFile", c.scope);
          const auto index = static_cast<std::size_t>(attempts++);
          // The n-th attempt takes the n-th planned failure; once the list is used up, the attempt
          // succeeds.
          if (index < c.failures.size()) return fail(c.failures[index]);
          return {};
        });
    EXPECT_EQ(attempts, c.attempts) << c.name;
    EXPECT_EQ(outcome.has_value(), c.succeeds) << c.name;
    // The error handed back is that of the last attempt made, with its text unchanged by the loop.
    if (!c.succeeds) {
      EXPECT_EQ(outcome.error().text(), c.failures[static_cast<std::size_t>(attempts - 1)].text()) << c.name;
    }
    const std::string text = err.text();
    // Each warning is one line, so newlines count them. The sleeps below must match: no wait
    // without a warning and no warning without a wait.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.warnings) << c.name << ": " << text;
    EXPECT_EQ(std::ssize(clock.sleeps()), c.warnings) << c.name;
  }
}

TEST(WithRetries, WarnsOnceARetryWithCallReasonWaitAndAttempt) {
  CapturedStream err;
  StreamReporter reporter(err.get(), kSystemClock);
  Context context;
  FakeClock clock;
  int attempts = 0;
  Status outcome =
      withRetries(context, 3, fixedWaits(clock, 0.75), {reporter, "upload: a.txt"}, [&](Attempt& attempt) -> Status {
        // The first attempt fails while fetching its token and the second at the upload, so the
        // two warnings must name different calls.
        attempt.calling(attempts == 0 ? "com.atproto.server.getServiceAuth" : "dev.oxel.repo.uploadFile",
                        RetryScope::Repeatable);
        // Attempts 1 and 2 fail and the third succeeds. Three retries make four possible attempts,
        // hence "of 4" in the text although the last is not needed.
        return ++attempts < 3 ? fail(busyNow()) : Status();
      });
  EXPECT_TRUE(outcome);
  // The waits are the back-off's, 1 s and then 2 s, each shortened by the
  // jitter and rounded to tenths of a second; what is said is what is waited.
  EXPECT_EQ(err.text(),
            "oxel: warning: upload: a.txt: com.atproto.server.getServiceAuth: 503 Service Unavailable; retrying in "
            "800ms (attempt 2 of 4)\n"
            "oxel: warning: upload: a.txt: dev.oxel.repo.uploadFile: 503 Service Unavailable; retrying in 1.5s "
            "(attempt 3 of 4)\n");
  // 0.75 of 1 s is 750 ms, rounded to 800, and 0.75 of 2 s is 1500 ms. The sleeps must be the
  // rounded values, the same ones the warnings print.
  EXPECT_EQ(clock.sleeps(), (std::vector<milliseconds>{milliseconds(800), milliseconds(1500)}));
}

// Whatever the server asks for, no wait is shorter than the back-off's own
// step: "Retry-After: 0" (or a rate limit reset in the past) must not turn
// the retries into a burst against the server.
TEST(WithRetries, NeverWaitsLessThanTheBackoffWhateverTheServerAsks) {
  CapturedStream err;
  StreamReporter reporter(err.get(), kSystemClock);
  Context context;
  FakeClock clock;
  std::vector<Clock::TimePoint> tries;
  // The shortest jitter there is: the back-off's waits at their least.
  Status outcome = withRetries(context, 2, fixedWaits(clock, 0.5), {reporter, ""}, [&](Attempt& attempt) -> Status {
    attempt.calling("dev.oxel.repo.pinFile", RetryScope::Repeatable);
    // Notes the fake clock's time at the start of each try, so the gaps between entries are the
    // waits.
    tries.push_back(clock.now());
    return fail(busyNow());
  });
  EXPECT_FALSE(outcome);
  // Two retries make three tries. This has to stop the test on failure, since the lines below
  // index into the list.
  ASSERT_EQ(tries.size(), 3u);
  // Half of the 1 s step, and on the next line half of the 2 s step; the server's request for 0 s
  // shortens neither.
  EXPECT_EQ(tries[1] - tries[0], milliseconds(500));
  EXPECT_EQ(tries[2] - tries[1], milliseconds(1000));
}

// A server that asks for more than the back-off gets its wait.
TEST(WithRetries, WaitsAsLongAsTheServerAsksWhenThatIsLonger) {
  CapturedStream err;
  StreamReporter reporter(err.get(), kSystemClock);
  Context context;
  FakeClock clock;
  int attempts = 0;
  // The callable announces no call, yet its 429 is tried again. As 429 passes only in Repeatable,
  // that is the scope an attempt starts with.
  Status outcome = withRetries(context, 1, fixedWaits(clock, 1.0), {reporter, ""}, [&](Attempt&) -> Status {
    if (++attempts > 1) return {};
    return fail(Error(XrpcError{.status = 429, .name = "RateLimitExceeded", .message = "", .retryAfter = seconds(7)}));
  });
  EXPECT_TRUE(outcome);
  // The back-off's first step is 1 s here, so the longer 7 s is waited, and only once.
  EXPECT_EQ(clock.sleeps(), (std::vector<milliseconds>{seconds(7)}));
}

TEST(WithRetries, GivesUpAtOnceWhenTheServerAsksForTooLongAWait) {
  CapturedStream err;
  StreamReporter reporter(err.get(), kSystemClock);
  Context context;
  FakeClock clock;
  int attempts = 0;
  Status outcome = withRetries(context, 3, fixedWaits(clock, 1.0), {reporter, ""}, [&](Attempt&) -> Status {
    ++attempts;
    // 61 s is beyond what the loop will wait, whereas the 30 s asked for in the next test is still
    // accepted.
    return fail(Error(XrpcError{.status = 429, .name = "RateLimitExceeded", .message = "", .retryAfter = seconds(61)}));
  });
  EXPECT_FALSE(outcome);
  EXPECT_EQ(attempts, 1);
  // No warning may appear, as it would promise a retry that does not come. The three retries left
  // over make no difference.
  EXPECT_EQ(err.text(), "");
  EXPECT_TRUE(clock.sleeps().empty());
}

// The wait is the clock's, which a cancelled context ends at once (see
// clock_test); the loop then makes no further try and says why.
TEST(WithRetries, CancellationEndsTheWaitAtOnce) {
  CapturedStream err;
  StreamReporter reporter(err.get(), kSystemClock);
  Context context;
  FakeClock clock;
  int attempts = 0;
  Status outcome = withRetries(context, 1, fixedWaits(clock, 1.0), {reporter, ""}, [&](Attempt& attempt) -> Status {
    ++attempts;
    attempt.calling("dev.oxel.repo.pinFile", RetryScope::Repeatable);
    // As a signal arriving while the call failed would.
    context.cancel();
    // The failure would pass and one retry is left, so only the cancellation can stop the loop
    // here.
    return fail(Error(XrpcError{.status = 503, .name = "", .message = "", .retryAfter = seconds(30)}));
  });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(attempts, 1);
  // The result takes the kind of the cancellation and not the 503 that led to the wait, so callers
  // can tell an interrupted run from a failed one.
  EXPECT_TRUE(hasKind(outcome.error(), kCanceled));
  EXPECT_EQ(outcome.error().text(), "dev.oxel.repo.pinFile: waiting to try again: interrupted");
  // The context was cancelled before the wait began, so the clock records no sleep.
  EXPECT_TRUE(clock.sleeps().empty());
}

}  // namespace
}  // namespace oxel
