/*
 * Polls an instance about pins that are still pending and counts the outcome by state. waitForPins
 * keeps a due time in each entry, sleeps until the earliest one, hands the indices of the due
 * entries to askAgain, and sets their next due times from the statuses it wrote back. The entries
 * are shared with the caller, who must read them afterwards: success covers both a settled list
 * and a passed deadline.
 */
#include "cli/pin_wait.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"

namespace oxel {

PinStage stageOf(std::string_view state) {
  if (state == "pinned") return PinStage::Pinned;
  if (state == "failed") return PinStage::Failed;
  return PinStage::Pending;
}

// 0 or less gives 5 s, 90 gives 90 s, and 86400 is cut to 300 s.
std::chrono::milliseconds paceOf(const PinResponse& status) {
  if (status.nextAttemptIn <= 0) return kUnnamedPinPace;
  // Bounded in seconds first, so that no answer overflows the conversion.
  const auto seconds =
      std::clamp<std::int64_t>(status.nextAttemptIn, kMinPinPace.count(), std::chrono::seconds(kMaxPinPace).count());
  return std::chrono::seconds(seconds);
}

namespace {

bool pending(const PinWaitEntry& entry) {
  return stageOf(entry.status.state) == PinStage::Pending;
}

std::optional<Clock::TimePoint> earliestDue(const std::vector<PinWaitEntry>& entries) {
  std::optional<Clock::TimePoint> earliest;
  for (const PinWaitEntry& entry : entries) {
    if (pending(entry) && (!earliest || entry.due < *earliest)) earliest = entry.due;
  }
  return earliest;
}

}  // namespace

Status waitForPins(const Clock& clock, const Context& context, Clock::TimePoint deadline,
                   std::vector<PinWaitEntry>& entries, const AskAgain& askAgain) {
  const Clock::TimePoint start = clock.now();
  for (PinWaitEntry& entry : entries) entry.due = start + paceOf(entry.status);
  for (;;) {
    const std::optional<Clock::TimePoint> next = earliestDue(entries);
    if (!next || *next > deadline) return {};
    const Clock::TimePoint now = clock.now();
    if (*next > now) {
      // Rounded up, since a pause cut short would end before the entry is due and ask about
      // nothing.
      const auto pause = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
      if (!clock.sleepFor(context, pause)) return fail(Error("pin: waiting to ask again: interrupted", kCanceled));
    }
    // Read again after the sleep, so entries that came due meanwhile join this ask.
    const Clock::TimePoint asked = clock.now();
    std::vector<std::size_t> due;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (pending(entries[i]) && entries[i].due <= asked) due.push_back(i);
    }
    if (Status answered = askAgain(due); !answered) return answered;
    // The next pause counts from the answer: asked at 5 s and answered at 7 s with a pause of 5,
    // an entry is due at 12 s.
    const Clock::TimePoint answeredAt = clock.now();
    for (std::size_t i : due) entries[i].due = answeredAt + paceOf(entries[i].status);
  }
}

std::string pinSummary(const std::vector<PinWaitEntry>& entries) {
  // Seeded at zero so that pinned leads wherever it first occurs; the loop below drops it if it
  // stays zero.
  std::vector<std::pair<std::string, int>> counts{{"pinned", 0}};
  for (const PinWaitEntry& entry : entries) {
    auto found = std::find_if(counts.begin(), counts.end(),
                              [&](const auto& count) { return count.first == entry.status.state; });
    if (found == counts.end()) {
      counts.emplace_back(entry.status.state, 1);
    } else {
      ++found->second;
    }
  }
  std::string text = fmt::format("{} record{}:", entries.size(), entries.size() == 1 ? "" : "s");
  const char* separator = " ";
  for (const auto& [state, count] : counts) {
    if (count == 0) continue;
    text += fmt::format("{}{} {}", separator, count, state.empty() ? "without a state" : escapeControls(state));
    separator = ", ";
  }
  return text;
}

}  // namespace oxel
