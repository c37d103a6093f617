#include "cli/request_budget.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "quiet_reporter.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// The waits as they were told.
class WaitLog : public testing::QuietReporter {
 public:
  void waitingForRateLimit(const RateLimitWait& wait) override {
    if (wait.begins) begun.push_back(wait);
    ++ticks;
  }

  std::vector<RateLimitWait> begun;
  int ticks = 0;
};

RateLimit stated(std::int64_t remaining, std::chrono::seconds resetIn) {
  return {.limit = 3000, .remaining = remaining, .resetIn = resetIn, .window = 300s};
}

// Calls go while the budget lasts, counting those on their way; the one
// that would overdraw it waits for the window (and a second more), once.
TEST(RequestBudget, HoldsCallsBackOnceTheBudgetIsSpentUntilItsWindowOpens) {
  FakeClock clock;
  Context context;
  WaitLog log;
  RequestBudget budget("the PDS", clock, 6min);
  budget.reportTo(log);
  budget.observe(stated(2, 120s));
  EXPECT_TRUE(budget.reserve(context));
  EXPECT_TRUE(budget.reserve(context));
  EXPECT_TRUE(clock.sleeps().empty()) << "two calls were left";
  const Clock::TimePoint before = clock.now();
  EXPECT_TRUE(budget.reserve(context));
  EXPECT_EQ(clock.now() - before, 121s);
  ASSERT_EQ(log.begun.size(), 1u);
  EXPECT_EQ(log.begun[0].server, "the PDS");
  EXPECT_EQ(log.begun[0].left, 121s);
  EXPECT_EQ(log.begun[0].limit, 3000);
  EXPECT_EQ(log.begun[0].window, 300s);
  EXPECT_EQ(log.ticks, 121) << "one a second, for a progress line";
  // The window has opened: the whole budget is there until an answer says otherwise.
  EXPECT_TRUE(budget.reserve(context));
  EXPECT_EQ(clock.now() - before, 121s);
}

TEST(RequestBudget, CallsAnsweredNoLongerCountAsOnTheirWay) {
  FakeClock clock;
  Context context;
  RequestBudget budget("the PDS", clock, 6min);
  budget.observe(stated(1, 60s));
  EXPECT_TRUE(budget.reserve(context));
  budget.settle();
  budget.observe(stated(1, 59s));
  EXPECT_TRUE(budget.reserve(context));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(RequestBudget, ARefusalWaitsForTheResetItNames) {
  FakeClock clock;
  Context context;
  RequestBudget budget("the instance", clock, 6min);
  EXPECT_TRUE(budget.refused(90s, std::nullopt));
  const Clock::TimePoint before = clock.now();
  EXPECT_TRUE(budget.reserve(context));
  EXPECT_EQ(clock.now() - before, 91s);
}

// A window that opens later than the command waits is not waited for: the
// failure says how long, and the hint names the setting.
TEST(RequestBudget, AWaitPastTheLongestFailsNamingTheSetting) {
  FakeClock clock;
  Context context;
  RequestBudget budget("the PDS", clock, 2min);
  Status refused = budget.refused(285s, stated(0, 285s));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(hasKind(refused.error(), kRateLimitWaitRefused));
  EXPECT_EQ(refused.error().text(),
            "the PDS's rate limit is spent (3000 calls per 5m0s): it opens again in 4m46s, later than the 2m0s oxel "
            "waits at most");
  EXPECT_EQ(refused.error().hint(),
            "not waited for: set --max-wait (or OXEL_MAX_WAIT) to 5m0s or more to wait it out, or try again then");
  Status reserved = budget.reserve(context);
  ASSERT_FALSE(reserved);
  EXPECT_TRUE(hasKind(reserved.error(), kRateLimitWaitRefused));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(RequestBudget, ACancelledContextEndsTheWait) {
  FakeClock clock;
  Context context;
  context.cancel();
  RequestBudget budget("the PDS", clock, 6min);
  budget.observe(stated(0, 30s));
  Status reserved = budget.reserve(context);
  ASSERT_FALSE(reserved);
  EXPECT_TRUE(hasKind(reserved.error(), kCanceled));
}

}  // namespace
}  // namespace oxel
