/*
 * Checks SystemClock against real time: an undisturbed sleep returns true after at least its
 * delay, and a cancelled one returns false early.
 */
#include "base/clock.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace oxel {
namespace {

using namespace std::chrono_literals;

TEST(SystemClock, SleepsForTheDelay) {
  SystemClock clock;
  Context context;
  const Clock::TimePoint start = clock.now();
  EXPECT_TRUE(clock.sleepFor(context, 30ms));
  EXPECT_GE(clock.now() - start, 30ms);
}

TEST(SystemClock, ACancelledContextEndsASleepAtOnce) {
  SystemClock clock;
  Context context;
  // Declared after context, so it is joined before context is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    context.cancel();
  });
  const Clock::TimePoint start = clock.now();
  EXPECT_FALSE(clock.sleepFor(context, 1h));
  // Generous for slow machines, yet far below the hour requested.
  EXPECT_LT(clock.now() - start, 10s);
}

}  // namespace
}  // namespace oxel
