#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/reporter.h"
#include "net/rate_limit.h"

namespace oxel {

// A wait for a rate limit is longer than the command waits at most.
inline constexpr ErrorKind kRateLimitWaitRefused{"rate limit wait refused"};

// The request budget of one server, as its answers state it (RateLimit-*
// headers) and its refusals (429) show it, shared by every call a command
// makes to that server from any thread. When the budget is spent, calls wait
// until its window opens again rather than go out to be refused; calls
// already on their way count against what is left, so that near the end of
// the budget the last ones are held back. A wait is no retry: it is not
// counted against --retry, and it logs in nowhere.
class RequestBudget {
 public:
  // `server` names it in what the user reads ("the PDS"); `longestWait` is
  // --max-wait.
  RequestBudget(std::string server, const Clock& clock, std::chrono::milliseconds longestWait);

  // Where the waits are told: one event when a wait begins, and one every
  // second while it lasts, for a progress line.
  void reportTo(Reporter& reporter);

  // What an answer said of the budget.
  void observe(const RateLimit& limit);
  // A call was refused for the rate limit: nothing is left until `resetIn`
  // from now. Fails, as reserve() would, when that is later than the
  // longest wait allows.
  Status refused(std::chrono::seconds resetIn, std::optional<RateLimit> limit);

  // Waits, while the budget is spent, until its window opens; then counts
  // one more call on its way, which settle() ends. Fails without waiting
  // when the window opens later than the longest wait allows
  // (kRateLimitWaitRefused, with a hint that names --max-wait), and at once
  // when the context is cancelled.
  Status reserve(const Context& context);
  void settle();

 private:
  struct Spent {
    Clock::TimePoint opensAt;
    std::optional<RateLimit> limit;
  };

  // The wait before another call may go, if any; under the lock.
  std::optional<Spent> spentNow(Clock::TimePoint now);
  Status waitUntilOpen(const Context& context, const Spent& spent);
  // The wait for `spent`, or the failure of one longer than the longest.
  Result<std::chrono::milliseconds> waitFor(const Spent& spent) const;

  const std::string server_;
  const Clock& clock_;
  const std::chrono::milliseconds longestWait_;
  Reporter* reporter_ = nullptr;

  std::mutex mutex_;
  std::optional<RateLimit> last_;  // the latest stated, and when it was
  Clock::TimePoint lastAt_{};
  std::optional<Spent> spent_;  // refused until then
  int onTheirWay_ = 0;
  Clock::TimePoint announced_{};  // the window whose wait was last told
};

}  // namespace oxel
