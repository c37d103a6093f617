/*
 * Checks expiry and eviction in ExpiringCache with a clock moved by hand, so hours pass without
 * waiting.
 */
#include "base/expiring_cache.h"

#include <gtest/gtest.h>

namespace oxel {
namespace {

using namespace std::chrono_literals;

// The returned function reads now through this, so the clock must outlive the cache and stay where
// it is.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  SteadyClock function() {
    return [this] { return now; };
  }
};

TEST(ExpiringCache, EachEntryLivesForItsOwnLifetime) {
  FakeClock clock;
  ExpiringCache<int> cache(10, clock.function());
  cache.put("short", 1, 2min);
  cache.put("long", 2, 24h);
  // An entry is still there at 1m59s and gone at exactly 2 minutes.
  clock.now += 2min - 1s;
  EXPECT_EQ(cache.get("short"), 1);
  clock.now += 1s;
  EXPECT_EQ(cache.get("short"), std::nullopt);
  EXPECT_EQ(cache.get("long"), 2);
  // Putting again renews the lifetime and replaces the value.
  cache.put("long", 3, 5min);
  clock.now += 4min;
  EXPECT_EQ(cache.get("long"), 3);
  clock.now += 1min;
  EXPECT_EQ(cache.get("long"), std::nullopt);
}

TEST(ExpiringCache, WhenFullTheLeastRecentlyUsedMakesRoom) {
  FakeClock clock;
  // The clock stands still and lifetimes are an hour, so only the limit of two can remove an
  // entry.
  ExpiringCache<int> cache(2, clock.function());
  cache.put("a", 1, 1h);
  cache.put("b", 2, 1h);
  EXPECT_EQ(cache.get("a"), 1);  // "b" is now the least recently used
  cache.put("c", 3, 1h);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get("a"), 1);
  EXPECT_EQ(cache.get("b"), std::nullopt);
  EXPECT_EQ(cache.get("c"), 3);
}

}  // namespace
}  // namespace oxel
