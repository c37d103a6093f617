#include "net/retry.h"

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"
#include "captured_stream.h"
#include "cli/report.h"

namespace oxel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::CapturedStream;

Error connectionError(ErrorCode code, bool sent) {
  Error cause("connecting to 127.0.0.1:9: connection refused", code);
  if (code == ErrorCode::ConnectionLost) cause = Error("Recv failure: Connection reset by peer", code);
  if (code == ErrorCode::IdleTimeout) cause = Error("idle timeout: nothing sent or received for 2s", code);
  Error outer = wrap("Post \"http://127.0.0.1:9/xrpc/x\"", cause);
  if (sent) return outer;
  std::string text = outer.text();
  return Error(std::move(text), ErrorCode::RequestNotSent, std::move(outer));
}

Error answered(int status, std::string name = "", std::string message = "") {
  return wrap("pin", Error(XrpcError{status, std::move(name), std::move(message)}));
}

TEST(PassingFailure, DependsOnTheFailureAndWhatTheCallAllows) {
  using enum RetryScope;
  struct Case {
    const char* name;
    Error error;
    std::vector<RetryScope> passesIn;
  };
  const Case cases[] = {
      {"refused before sending", connectionError(ErrorCode::ConnectFailed, false), {Repeatable, Login, Unsent}},
      {"reset after sending", connectionError(ErrorCode::ConnectionLost, true), {Repeatable, Login}},
      {"idle after sending", connectionError(ErrorCode::IdleTimeout, true), {Repeatable, Login}},
      {"idle before sending", connectionError(ErrorCode::IdleTimeout, false), {Repeatable, Login, Unsent}},
      {"a name server that did not answer",
       wrap("handle resolution failed", Error("timed out", ErrorCode::TimedOut)),
       {Repeatable, Login}},
      {"a name that does not exist", Error("lookup x: no such host", ErrorCode::HostNotFound), {}},
      {"cancelled", wrap("Post \"u\"", Error("interrupted", ErrorCode::Canceled)), {}},
      {"408", answered(408), {Repeatable}},
      {"429", answered(429, "RateLimitExceeded"), {Repeatable}},
      {"500", answered(500), {Repeatable, Login}},
      {"502", answered(502), {Repeatable, Login}},
      {"503 with an error body", answered(503, "NotReady", "later"), {Repeatable, Login}},
      {"504", answered(504), {Repeatable, Login}},
      {"400", answered(400, "InvalidRequest"), {}},
      {"401", answered(401, "AuthMissing"), {}},
      {"413", answered(413), {}},
      {"501", answered(501), {}},
      {"a file that cannot be opened", Error("open a.txt: no such file or directory"), {}},
  };
  for (const Case& c : cases) {
    for (RetryScope scope : {Repeatable, Login, Unsent}) {
      const bool expected = std::find(c.passesIn.begin(), c.passesIn.end(), scope) != c.passesIn.end();
      EXPECT_EQ(passingFailure(c.error, scope).has_value(), expected)
          << c.name << " in scope " << static_cast<int>(scope);
    }
  }
}

TEST(PassingFailure, GivesTheReasonWithoutWhereAndTheServersTextQuoted) {
  struct Case {
    Error error;
    const char* reason;
  };
  const Case cases[] = {
      {connectionError(ErrorCode::ConnectionLost, true), "Recv failure: Connection reset by peer"},
      {answered(503), "503 Service Unavailable"},
      {answered(503, "NotReady"), "503 Service Unavailable: \"NotReady\""},
      {answered(502, "Upstream", "gone\x1b[2J\n"), "502 Bad Gateway: \"Upstream: gone\\x1b[2J\\n\""},
  };
  for (const Case& c : cases) {
    auto failure = passingFailure(c.error, RetryScope::Repeatable);
    ASSERT_TRUE(failure) << c.reason;
    EXPECT_EQ(failure->reason, c.reason);
  }
}

TEST(PassingFailure, CarriesTheWaitTheServerAskedFor) {
  Error error(XrpcError{.status = 429, .name = "RateLimitExceeded", .message = "", .retryAfter = seconds(7)});
  auto failure = passingFailure(error, RetryScope::Repeatable);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->requestedWait, seconds(7));
}

TEST(BackoffDelay, DoublesFromOneSecondUpToThirtyWithJitter) {
  struct Case {
    int retry;
    double jitter;
    milliseconds delay;
  };
  const Case cases[] = {
      {1, 1.0, milliseconds(1000)},  {2, 1.0, milliseconds(2000)},  {3, 1.0, milliseconds(4000)},
      {5, 1.0, milliseconds(16000)}, {6, 1.0, milliseconds(30000)}, {100, 1.0, milliseconds(30000)},
      {1, 0.5, milliseconds(500)},   {3, 0.75, milliseconds(3000)}, {1, 0.66, milliseconds(700)},
      {1, 0.0, milliseconds(500)},   {1, 7.0, milliseconds(1000)},
  };
  for (const Case& c : cases) EXPECT_EQ(backoffDelay(c.retry, c.jitter), c.delay) << c.retry << " " << c.jitter;
}

// A server that asks for no wait, which gets the back-off's wait all the same.
Error busyNow() {
  return Error(XrpcError{.status = 503, .name = "", .message = "", .retryAfter = seconds(0)});
}

TEST(WithRetries, TriesAgainAfterPassingFailuresOnlyWhileRetriesLast) {
  struct Case {
    const char* name;
    int retries;
    std::vector<Error> failures;  // the outcomes before success, in order
    RetryScope scope;
    int attempts;
    bool succeeds;
    int warnings;
  };
  const Case cases[] = {
      {"no retries", 0, {busyNow()}, RetryScope::Repeatable, 1, false, 0},
      {"success after two failures", 2, {busyNow(), busyNow()}, RetryScope::Repeatable, 3, true, 2},
      {"too many failures", 1, {busyNow(), busyNow()}, RetryScope::Repeatable, 2, false, 1},
      {"a lasting failure", 3, {answered(400, "InvalidRequest")}, RetryScope::Repeatable, 1, false, 0},
      {"out of scope", 3, {busyNow()}, RetryScope::Unsent, 1, false, 0},
  };
  for (const Case& c : cases) {
    CapturedStream err;
    StreamReporter reporter(err.get());
    Context context;
    int attempts = 0;
    Status outcome = withRetries(context, c.retries, {reporter, ""}, [&](Attempt& attempt) -> Status {
      attempt.calling("dev.oxel.repo.pinFile", c.scope);
      const auto index = static_cast<std::size_t>(attempts++);
      if (index < c.failures.size()) return fail(c.failures[index]);
      return {};
    });
    EXPECT_EQ(attempts, c.attempts) << c.name;
    EXPECT_EQ(outcome.has_value(), c.succeeds) << c.name;
    if (!c.succeeds) {
      EXPECT_EQ(outcome.error().text(), c.failures[static_cast<std::size_t>(attempts - 1)].text()) << c.name;
    }
    const std::string text = err.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.warnings) << c.name << ": " << text;
  }
}

TEST(WithRetries, WarnsOnceARetryWithCallReasonWaitAndAttempt) {
  CapturedStream err;
  StreamReporter reporter(err.get());
  Context context;
  int attempts = 0;
  Status outcome = withRetries(context, 3, {reporter, "upload: a.txt"}, [&](Attempt& attempt) -> Status {
    attempt.calling(attempts == 0 ? "com.atproto.server.getServiceAuth" : "dev.oxel.repo.uploadFile",
                    RetryScope::Repeatable);
    return ++attempts < 3 ? fail(busyNow()) : Status();
  });
  EXPECT_TRUE(outcome);
  // The waits are the back-off's: 1 s, then 2 s, each shortened by up to half.
  EXPECT_TRUE(std::regex_match(
      err.text(), std::regex("oxel: warning: upload: a\\.txt: com\\.atproto\\.server\\.getServiceAuth: 503 Service "
                             "Unavailable; retrying in ([5-9]00ms|1s) \\(attempt 2 of 4\\)\n"
                             "oxel: warning: upload: a\\.txt: dev\\.oxel\\.repo\\.uploadFile: 503 Service "
                             "Unavailable; retrying in (1(\\.[0-9])?s|2s) \\(attempt 3 of 4\\)\n")))
      << err.text();
}

// Whatever the server asks for, no wait is shorter than the back-off's own
// step: "Retry-After: 0" (or a rate limit reset in the past) must not turn
// the retries into a burst against the server.
TEST(WithRetries, NeverWaitsLessThanTheBackoffWhateverTheServerAsks) {
  CapturedStream err;
  StreamReporter reporter(err.get());
  Context context;
  std::vector<std::chrono::steady_clock::time_point> tries;
  Status outcome = withRetries(context, 2, {reporter, ""}, [&](Attempt& attempt) -> Status {
    attempt.calling("dev.oxel.repo.pinFile", RetryScope::Repeatable);
    tries.push_back(std::chrono::steady_clock::now());
    return fail(busyNow());
  });
  EXPECT_FALSE(outcome);
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_GE(tries[1] - tries[0], milliseconds(500));
  EXPECT_GE(tries[2] - tries[1], milliseconds(1000));
}

TEST(WithRetries, GivesUpAtOnceWhenTheServerAsksForTooLongAWait) {
  CapturedStream err;
  StreamReporter reporter(err.get());
  Context context;
  int attempts = 0;
  Status outcome = withRetries(context, 3, {reporter, ""}, [&](Attempt&) -> Status {
    ++attempts;
    return fail(Error(XrpcError{.status = 429, .name = "RateLimitExceeded", .message = "", .retryAfter = seconds(61)}));
  });
  EXPECT_FALSE(outcome);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(err.text(), "");
}

TEST(WithRetries, CancellationEndsTheWaitAtOnce) {
  CapturedStream err;
  StreamReporter reporter(err.get());
  Context context;
  std::thread canceller([&context] {
    std::this_thread::sleep_for(milliseconds(200));
    context.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  Status outcome = withRetries(context, 1, {reporter, ""}, [&](Attempt& attempt) -> Status {
    attempt.calling("dev.oxel.repo.pinFile", RetryScope::Repeatable);
    return fail(Error(XrpcError{.status = 503, .name = "", .message = "", .retryAfter = seconds(30)}));
  });
  const auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(hasCode(outcome.error(), ErrorCode::Canceled));
  EXPECT_EQ(outcome.error().text(), "dev.oxel.repo.pinFile: waiting to try again: interrupted");
  EXPECT_LT(took, seconds(10));
}

}  // namespace
}  // namespace oxel
