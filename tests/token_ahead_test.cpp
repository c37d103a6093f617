#include "cli/token_ahead.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_clock.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Mints numbered tokens and counts the mints.
struct CountingMint {
  std::atomic<int> mints{0};
  TokenAhead::Mint mint() {
    return [this]() -> Result<std::string> { return "token-" + std::to_string(++mints); };
  }
};

TEST(TokenAhead, MintsAtOnceAndHandsTheTokenOutOnce) {
  CountingMint counter;
  ThreadPool minters(1);
  const FakeClock clock;
  TokenAhead ahead(minters, counter.mint(), clock, 1h);
  // The mint runs before anyone asks for the token.
  for (int i = 0; i < 500 && counter.mints.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(counter.mints.load(), 1);
  EXPECT_EQ(ahead.take(), "token-1");
  // A second take is another try of the call: it never gets the same token.
  EXPECT_EQ(ahead.take(), "token-2");
}

// The age is counted from when the mint was asked for, on the clock handed in.
TEST(TokenAhead, PastItsUseByAgeAFreshTokenIsMinted) {
  struct Case {
    std::chrono::milliseconds age;
    std::string token;
    int mints;
  };
  const Case cases[] = {
      {.age = 20ms, .token = "token-1", .mints = 1},
      {.age = 21ms, .token = "token-2", .mints = 2},
      {.age = 100ms, .token = "token-2", .mints = 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age.count());
    CountingMint counter;
    ThreadPool minters(1);
    FakeClock clock;
    TokenAhead ahead(minters, counter.mint(), clock, 20ms);
    clock.advance(c.age);
    EXPECT_EQ(ahead.take(), c.token);
    EXPECT_EQ(counter.mints.load(), c.mints);
  }
}

// Entries dropped by a batch that stops never cost a request for their
// tokens, however many wait for a minting thread.
TEST(TokenAhead, AMintStillWaitingWhenTheTokenIsDroppedIsNeverMade) {
  CountingMint counter;
  std::promise<void> release;
  ThreadPool minters(1);
  const FakeClock clock;
  ASSERT_TRUE(minters.post([gate = release.get_future().share()] { gate.wait(); }));
  std::optional<TokenAhead> dropped(std::in_place, minters, counter.mint(), clock, 1h);
  TokenAhead kept(minters, counter.mint(), clock, 1h);
  dropped.reset();
  release.set_value();
  EXPECT_EQ(kept.take(), "token-1");
  EXPECT_EQ(counter.mints.load(), 1);
}

TEST(TokenAhead, AFailedMintIsTheTakersError) {
  int calls = 0;
  ThreadPool minters(1);
  const FakeClock clock;
  TokenAhead ahead(
      minters,
      [&calls]() -> Result<std::string> {
        ++calls;
        return fail("ExpiredToken: session gone");
      },
      clock);
  Result<std::string> token = ahead.take();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), "ExpiredToken: session gone");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace oxel
