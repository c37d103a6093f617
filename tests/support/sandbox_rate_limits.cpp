#include "sandbox_rate_limits.h"

#include <fmt/format.h>

#include <algorithm>

namespace oxel::testing {
namespace {

// When the window opens again, as the reference PDS states it: Unix time in
// whole seconds, rounded down.
std::int64_t resetTime(std::chrono::milliseconds untilReset) {
  auto at = std::chrono::system_clock::now() + untilReset;
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

void state(const RateVerdict& verdict, httplib::Response& response) {
  response.set_header("RateLimit-Limit", std::to_string(verdict.budget.calls));
  response.set_header("RateLimit-Remaining", std::to_string(verdict.remaining));
  response.set_header("RateLimit-Reset", std::to_string(resetTime(verdict.untilReset)));
  response.set_header("RateLimit-Policy", fmt::format("{};w={}", verdict.budget.calls, verdict.budget.window.count()));
}

void refuse(Exchange& exchange, const RateVerdict& verdict) {
  exchange.drainBody();
  state(verdict, exchange.response());
  auto seconds = std::chrono::ceil<std::chrono::seconds>(verdict.untilReset);
  exchange.response().set_header("Retry-After", std::to_string(seconds.count()));
  exchange.replyError({429, "RateLimitExceeded", "Rate Limit Exceeded"});
}

}  // namespace

RateVerdict RateWindows::take(const std::string& key) {
  const Clock::TimePoint now = clock_.now();
  std::lock_guard lock(mutex_);
  Window& window = windows_[key];
  if (window.used == 0 || now - window.start >= budget_.window) window = {now, 0};
  ++window.used;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(window.start + budget_.window - now);
  return {.allowed = window.used <= budget_.calls,
          .budget = budget_,
          .remaining = std::max<std::int64_t>(budget_.calls - window.used, 0),
          .untilReset = left};
}

PdsRateLimits::PdsRateLimits(const RateLimitOptions& options, const Clock& clock) {
  if (options.calls) calls_.emplace(*options.calls, clock);
  if (options.logins) logins_.emplace(*options.logins, clock);
}

bool PdsRateLimits::admit(Exchange& exchange, const std::optional<std::string>& login) {
  const httplib::Request& request = exchange.request();
  std::optional<RateVerdict> tightest;
  auto count = [&](RateWindows& windows, const std::string& key) {
    RateVerdict verdict = windows.take(key);
    if (!tightest || !verdict.allowed || verdict.remaining < tightest->remaining) tightest = verdict;
    return verdict.allowed;
  };
  bool allowed = !calls_ || count(*calls_, request.remote_addr);
  if (allowed && login && logins_) allowed = count(*logins_, *login + "-" + request.remote_addr);
  if (!tightest) return true;
  if (allowed) {
    state(*tightest, exchange.response());
    return true;
  }
  {
    std::lock_guard lock(mutex_);
    ++refusals_[request.method + " " + request.path];
  }
  refuse(exchange, *tightest);
  return false;
}

std::map<std::string, std::size_t> PdsRateLimits::refusals() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}

std::size_t PdsRateLimits::refused() const {
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  for (const auto& [call, count] : refusals_) total += count;
  return total;
}

}  // namespace oxel::testing
