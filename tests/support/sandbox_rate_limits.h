#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "loopback_server.h"

namespace oxel::testing {

// A number of calls a server grants each client per window.
struct RateBudget {
  std::int64_t calls = 0;
  std::chrono::seconds window{300};
};

// The budgets of the sandbox PDS, as the reference PDS grants them when its
// rate limits are on: every XRPC call of a client address counts against
// `calls` (there 3000 per 5 minutes), a login also against `logins` of its
// account and address (there 30 per 5 minutes). Nullopt: no limit.
struct RateLimitOptions {
  std::optional<RateBudget> calls{};
  std::optional<RateBudget> logins{};
};

// What a call found of one budget.
struct RateVerdict {
  bool allowed = true;
  RateBudget budget;
  std::int64_t remaining = 0;
  std::chrono::milliseconds untilReset{0};
};

// Fixed windows per key, counted the way the reference PDS's limiter counts
// them: a key's window begins with its first call and lasts the budget's
// window; every call in it counts, a refused one too, and once the window is
// over the next call begins a new one.
class RateWindows {
 public:
  RateWindows(RateBudget budget, const Clock& clock) : budget_(budget), clock_(clock) {}
  RateVerdict take(const std::string& key);

 private:
  struct Window {
    Clock::TimePoint start;
    std::int64_t used = 0;
  };

  RateBudget budget_;
  const Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, Window> windows_;
};

// The rate limits of the sandbox PDS. A call that a budget allows gets the
// headers of the tightest budget it counted against on its answer
// (RateLimit-Limit, -Remaining, -Reset as a Unix time, -Policy as
// "3000;w=300"); a refused one is answered 429 RateLimitExceeded "Rate Limit
// Exceeded" with the headers of the budget that refused it and Retry-After.
class PdsRateLimits {
 public:
  PdsRateLimits(const RateLimitOptions& options, const Clock& clock);

  // Counts the call against its client's budgets, and against the login
  // budget of `login` (an account's identifier) when given. False when it was
  // refused: the refusal has been answered.
  bool admit(Exchange& exchange, const std::optional<std::string>& login = std::nullopt);

  // Calls refused so far, by "METHOD PATH" and in all.
  std::map<std::string, std::size_t> refusals() const;
  std::size_t refused() const;

 private:
  std::optional<RateWindows> calls_;
  std::optional<RateWindows> logins_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> refusals_;
};

}  // namespace oxel::testing
