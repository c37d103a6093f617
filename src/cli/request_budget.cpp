#include "cli/request_budget.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/duration.h"

namespace oxel {
namespace {

// A reset is stated in whole seconds, on the server's clock: a second more
// keeps a call from arriving just before the window opens.
constexpr std::chrono::milliseconds kMargin{1000};
constexpr std::chrono::milliseconds kTick{1000};
constexpr std::chrono::milliseconds kSameWindow{2000};

// A setting worth typing: whole minutes, or whole seconds under one.
std::chrono::milliseconds roundedUp(std::chrono::milliseconds wait) {
  if (wait > std::chrono::minutes(1)) return std::chrono::ceil<std::chrono::minutes>(wait);
  return std::chrono::ceil<std::chrono::seconds>(wait);
}

std::string budgetText(const std::optional<RateLimit>& limit) {
  if (!limit || limit->limit <= 0) return "";
  if (!limit->window) return fmt::format(" ({} calls a window)", limit->limit);
  return fmt::format(" ({} calls per {})", limit->limit, formatDuration(*limit->window));
}

}  // namespace

RequestBudget::RequestBudget(std::string server, const Clock& clock, std::chrono::milliseconds longestWait)
    : server_(std::move(server)), clock_(clock), longestWait_(longestWait) {}

void RequestBudget::reportTo(Reporter& reporter) {
  std::lock_guard lock(mutex_);
  reporter_ = &reporter;
}

void RequestBudget::observe(const RateLimit& limit) {
  std::lock_guard lock(mutex_);
  last_ = limit;
  lastAt_ = clock_.now();
}

Status RequestBudget::refused(std::chrono::seconds resetIn, std::optional<RateLimit> limit) {
  std::lock_guard lock(mutex_);
  const Clock::TimePoint now = clock_.now();
  spent_ = Spent{now + resetIn, limit};
  if (auto wait = waitFor(*spent_); !wait) return fail(wait.error());
  if (limit) {
    last_ = *limit;
    last_->remaining = 0;
    last_->resetIn = resetIn;
    lastAt_ = now;
  }
  return {};
}

std::optional<RequestBudget::Spent> RequestBudget::spentNow(Clock::TimePoint now) {
  if (spent_ && now < spent_->opensAt) return spent_;
  spent_.reset();
  if (!last_) return std::nullopt;
  const Clock::TimePoint opensAt = lastAt_ + last_->resetIn;
  // A window that has opened holds its whole budget until an answer says otherwise.
  if (now >= opensAt) {
    last_.reset();
    return std::nullopt;
  }
  if (last_->remaining - onTheirWay_ > 0) return std::nullopt;
  return Spent{opensAt, last_};
}

Status RequestBudget::reserve(const Context& context) {
  for (;;) {
    std::optional<Spent> spent;
    {
      std::lock_guard lock(mutex_);
      spent = spentNow(clock_.now());
      if (!spent) {
        ++onTheirWay_;
        return {};
      }
    }
    if (Status waited = waitUntilOpen(context, *spent); !waited) return waited;
  }
}

void RequestBudget::settle() {
  std::lock_guard lock(mutex_);
  onTheirWay_ = std::max(onTheirWay_ - 1, 0);
}

Result<std::chrono::milliseconds> RequestBudget::waitFor(const Spent& spent) const {
  // Whole seconds, as the reset is stated.
  const std::chrono::milliseconds left =
      std::chrono::ceil<std::chrono::seconds>(spent.opensAt - clock_.now()) + kMargin;
  if (left <= longestWait_) return left;
  Error refused(fmt::format("{}'s rate limit is spent{}: it opens again in {}, later than the {} oxel waits at most",
                            server_, budgetText(spent.limit), formatDuration(left), formatDuration(longestWait_)),
                kRateLimitWaitRefused);
  refused.setHint(
      fmt::format("not waited for: set --max-wait (or OXEL_MAX_WAIT) to {} or more to wait it out, or "
                  "try again then",
                  formatDuration(roundedUp(left))));
  return fail(std::move(refused));
}

Status RequestBudget::waitUntilOpen(const Context& context, const Spent& spent) {
  auto wait = waitFor(spent);
  if (!wait) return fail(wait.error());
  std::chrono::milliseconds left = *wait;
  Reporter* reporter = nullptr;
  {
    // One of the calls that find the budget spent tells of the wait: those
    // that learnt of the window from other answers see it open a moment
    // apart, and it is the same window.
    std::lock_guard lock(mutex_);
    if (spent.opensAt > announced_ + kSameWindow) {
      announced_ = spent.opensAt;
      reporter = reporter_;
    }
  }
  const std::int64_t limit = spent.limit ? spent.limit->limit : 0;
  const std::optional<std::chrono::seconds> window = spent.limit ? spent.limit->window : std::nullopt;
  for (bool begins = true; left.count() > 0; begins = false) {
    if (reporter != nullptr) reporter->waitingForRateLimit({server_, left, limit, window, begins});
    const std::chrono::milliseconds step = std::min(left, kTick);
    if (!clock_.sleepFor(context, step)) return fail(canceledError());
    left -= step;
  }
  return {};
}

}  // namespace oxel
