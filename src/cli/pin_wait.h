#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "instance/instance.h"

namespace oxel {

// How long --wait alone waits: a forgotten limit should not hold a CI job
// for ever, and most pins of a release settle within minutes.
inline constexpr std::chrono::minutes kDefaultPinWait{10};
// The bounds of the pause between two asks about one record: an instance
// that asks for no pause (or a negative one) is not asked in a busy loop,
// and one that asks for days is still asked while the wait lasts.
inline constexpr std::chrono::seconds kMinPinPace{1};
inline constexpr std::chrono::minutes kMaxPinPace{5};
// The pause when the instance names none.
inline constexpr std::chrono::seconds kUnnamedPinPace{5};

// Where a pin stands: done, given up by the instance, or still on its way
// (queued, fetching, any state this client does not know).
enum class PinStage { Pinned, Failed, Pending };
PinStage stageOf(std::string_view state);

// The pause before a record is asked about again: the instance's
// nextAttemptIn, in seconds, within the bounds above.
std::chrono::milliseconds paceOf(const PinResponse& status);

// One record's latest status, and when it is next to be asked about.
struct PinWaitEntry {
  PinResponse status;
  Clock::TimePoint due{};
};

// Asks again about the entries at these indices (in input order), setting
// their statuses; its error ends the wait.
using AskAgain = std::function<Status(const std::vector<std::size_t>& indices)>;

// Waits on `clock` until no entry is pending: each pending one is asked
// again once its pause (from the answer before) has passed, together with
// every other one due by then. The wait ends, with the statuses as they
// stand, once the next ask would come after `deadline`. A cancelled context
// ends it with an interrupt.
Status waitForPins(const Clock& clock, const Context& context, Clock::TimePoint deadline,
                   std::vector<PinWaitEntry>& entries, const AskAgain& askAgain);

// "3 records: 2 pinned, 1 queued": every state once, pinned first, then the
// others as they first come in input order (control characters escaped).
std::string pinSummary(const std::vector<PinWaitEntry>& entries);

}  // namespace oxel
