#include "base/clock.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace oxel {

Clock::TimePoint SystemClock::now() const {
  return std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point SystemClock::wallNow() const {
  return std::chrono::system_clock::now();
}

bool SystemClock::sleepFor(const Context& context, std::chrono::milliseconds delay) const {
  const TimePoint until = now() + delay;
  pollfd cancelled{context.waitFd(), POLLIN, 0};
  while (!context.cancelled()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now());
    if (left.count() <= 0) return true;
    // A poll that fails for any reason but a signal would fail again: the
    // wait is then cut short rather than spun.
    if (poll(&cancelled, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000))) < 0 && errno != EINTR) {
      return true;
    }
  }
  return false;
}

}  // namespace oxel
