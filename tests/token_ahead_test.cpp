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

// Mints numbered tokens and counts the mints.
struct CountingMint {
  std::atomic<int> mints{0};
  TokenAhead::Mint mint() {
    return [this]() -> Result<std::string> { return "token-" + std::to_string(++mints); };
  }
};

TEST(TokenAhead, MintsAtOnceAndHandsTheTokenOutOnce) {
  CountingMint counter;
  testing::FakeClock clock;
  ThreadPool minters(1);
  TokenAhead ahead(minters, counter.mint(), clock, 1h);
  // The mint runs before anyone asks for the token.
  for (int i = 0; i < 500 && counter.mints.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(counter.mints.load(), 1);
  EXPECT_EQ(ahead.take(), "token-1");
  // A second take is another try of the call: it never gets the same token.
  EXPECT_EQ(ahead.take(), "token-2");
}

TEST(TokenAhead, PastItsUseByAgeAFreshTokenIsMinted) {
  CountingMint counter;
  testing::FakeClock clock;
  ThreadPool minters(1);
  TokenAhead ahead(minters, counter.mint(), clock, 20ms);
  // Aged from the mint's answer: the time moves on once it has come.
  for (int i = 0; i < 500 && counter.mints.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(20ms);
  clock.advance(21ms);
  EXPECT_EQ(ahead.take(), "token-2");
  EXPECT_EQ(counter.mints.load(), 2);
}

// Entries dropped by a batch that stops never cost a request for their
// tokens, however many wait for a minting thread.
TEST(TokenAhead, AMintStillWaitingWhenTheTokenIsDroppedIsNeverMade) {
  CountingMint counter;
  testing::FakeClock clock;
  std::promise<void> release;
  ThreadPool minters(1);
  ASSERT_TRUE(minters.post([gate = release.get_future().share()] { gate.wait(); }));
  std::optional<TokenAhead> dropped(std::in_place, minters, counter.mint(), clock, 1h);
  TokenAhead kept(minters, counter.mint(), clock, 1h);
  dropped.reset();
  release.set_value();
  EXPECT_EQ(kept.take(), "token-1");
  EXPECT_EQ(counter.mints.load(), 1);
}

// A mint that waited for the PDS's rate limit gives a token as fresh as any:
// it is aged from its answer, not from when it was asked for.
TEST(TokenAhead, ATokenIsAgedFromItsMintsAnswer) {
  CountingMint counter;
  testing::FakeClock clock;
  ThreadPool minters(1);
  TokenAhead ahead(
      minters,
      [&]() -> Result<std::string> {
        clock.advance(5min);
        return "token-" + std::to_string(++counter.mints);
      },
      clock, 1min);
  for (int i = 0; i < 500 && counter.mints.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  clock.advance(30s);
  EXPECT_EQ(ahead.take(), "token-1");
  EXPECT_EQ(counter.mints.load(), 1);
}

TEST(TokenAhead, AFailedMintIsTheTakersError) {
  int calls = 0;
  ThreadPool minters(1);
  testing::FakeClock clock;
  TokenAhead ahead(
      minters,
      [&calls]() -> Result<std::string> {
        ++calls;
        return fail("ExpiredToken: session gone");
      },
      clock, 1h);
  Result<std::string> token = ahead.take();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), "ExpiredToken: session gone");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace oxel
