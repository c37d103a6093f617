#pragma once

#include <chrono>

#include "base/context.h"

namespace oxel {

// Where every wait of a command gets its time: the back-off between tries,
// a server's requested pause, the age of a token minted ahead. Handed down
// from main like the environment, so that tests run those waits on a fake
// clock instead of sleeping.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // The time of day, for what a log line stamps.
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  // Waits for `delay`; false when the context was cancelled first, which
  // ends the wait at once.
  virtual bool sleepFor(const Context& context, std::chrono::milliseconds delay) const = 0;
};

// The clock of the machine: steady time, and a sleep that polls the
// context's descriptor.
class SystemClock : public Clock {
 public:
  TimePoint now() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  bool sleepFor(const Context& context, std::chrono::milliseconds delay) const override;
};

}  // namespace oxel
