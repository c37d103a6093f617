#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread_pool.h"

namespace oxel {

// A service-auth token minted for one call before that call is due, so that
// the mint's round trip overlaps whatever runs before the call. It is taken
// at most once, by the call it was minted for; if it is older than its
// use-by age by then, a fresh one is minted in its place.
class TokenAhead {
 public:
  using Mint = std::function<Result<std::string>()>;

  // Starts minting at once, on one of `minters`' threads, or when the token
  // is taken if the pool has none. `mint` must stay usable until the pool
  // has ended. A token is aged from when its mint was answered, so that a
  // mint that waited for the PDS's rate limit gives a token as fresh as any.
  TokenAhead(ThreadPool& minters, Mint mint, const Clock& clock, std::chrono::milliseconds useBy);
  TokenAhead(const TokenAhead&) = delete;
  TokenAhead& operator=(const TokenAhead&) = delete;
  // A mint still waiting for a thread is not made: nobody would take it.
  ~TokenAhead();

  // The token, waiting for its mint if need be, or the mint's error; a fresh
  // mint when it is past its use-by age. Only the first call gets the token
  // minted ahead; any later one mints afresh.
  Result<std::string> take();

 private:
  struct Minting;

  Mint mint_;
  const Clock& clock_;
  std::chrono::milliseconds useBy_;
  std::shared_ptr<Minting> minting_;
  std::future<Result<std::string>> ahead_;
};

}  // namespace oxel
