#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace oxel::testing {

// A clock that moves only when told to, or when someone sleeps on it: a
// sleep advances the time by the whole delay at once and returns, so code
// that waits minutes runs in microseconds while every wait is still recorded
// and the time it reads still moves. A cancelled context ends a sleep as
// on the real clock.
class FakeClock : public Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // A fixed day, moved on with the steady time.
  std::chrono::system_clock::time_point wallNow() const override {
    std::lock_guard lock(mutex_);
    return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(now_.time_since_epoch());
  }

  bool sleepFor(const Context& context, std::chrono::milliseconds delay) const override {
    if (context.cancelled()) return false;
    std::lock_guard lock(mutex_);
    sleeps_.push_back(delay);
    now_ += delay;
    return true;
  }

  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

  // Every delay slept, in the order asked for.
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  mutable TimePoint now_{std::chrono::hours(1000)};
  mutable std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace oxel::testing
