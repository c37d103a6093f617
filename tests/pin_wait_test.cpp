/*
 * Drives the wait for pins on a fake clock, so pauses of seconds or minutes are checked exactly.
 * Small tables pin down how one answer becomes a pace and a stage, and how a set of records
 * becomes a summary line. The wait itself runs against a scripted instance: its first answers fill
 * the entries, then its asker overwrites them in place each time waitForPins asks again. Both
 * sides must share one clock and one entries vector, as the recorded rounds are timed on that
 * clock.
 */
#include "cli/pin_wait.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_clock.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Leaving out the pause gives 0, which stands for an instance that names none.
PinResponse status(std::string state, std::int64_t nextAttemptIn = 0) {
  PinResponse response;
  response.state = std::move(state);
  response.nextAttemptIn = nextAttemptIn;
  return response;
}

TEST(PinWait, PaceFollowsNextAttemptInWithinBounds) {
  struct Case {
    std::int64_t nextAttemptIn;
    std::chrono::milliseconds pace;
  };
  // Zero and negative pauses both fall back to the default pace, and 301 is already over the cap.
  // The largest int64 must be capped while still in seconds: multiplied by 1000 into milliseconds
  // first, it would overflow.
  const Case cases[] = {
      {.nextAttemptIn = 30, .pace = 30s},
      {.nextAttemptIn = 1, .pace = 1s},
      {.nextAttemptIn = 0, .pace = kUnnamedPinPace},
      {.nextAttemptIn = -5, .pace = kUnnamedPinPace},
      {.nextAttemptIn = 301, .pace = kMaxPinPace},
      {.nextAttemptIn = std::numeric_limits<std::int64_t>::max(), .pace = kMaxPinPace},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paceOf(status("queued", c.nextAttemptIn)), c.pace) << c.nextAttemptIn;
  }
}

TEST(PinWait, OnlyPinnedAndFailedAreFinal) {
  EXPECT_EQ(stageOf("pinned"), PinStage::Pinned);
  EXPECT_EQ(stageOf("failed"), PinStage::Failed);
  // States are matched exactly, so another case or a trailing space is not final. Unknown and
  // empty states count as pending too, which keeps the record in the wait.
  for (const char* state : {"queued", "pinning", "", "Pinned", "pinned "}) {
    EXPECT_EQ(stageOf(state), PinStage::Pending) << state;
  }
}

// An instance that answers each record from a script of its own, and notes
// when it was asked about which records.
class ScriptedInstance {
 public:
  // One call of the asker: the time since the instance was built, and the positions in the entries
  // vector that were asked about.
  struct Round {
    std::chrono::milliseconds at;
    std::vector<std::size_t> indices;
    bool operator==(const Round&) const = default;
  };

  // The clock is kept by reference and must outlive the instance. Its time at construction is the
  // zero point for the rounds, so build the instance before the wait starts.
  ScriptedInstance(const FakeClock& clock, std::vector<std::deque<PinResponse>> scripts)
      : clock_(clock), start_(clock.now()), scripts_(std::move(scripts)) {}

  // The first answers, as the run before the wait got them.
  std::vector<PinWaitEntry> firstAnswers() {
    // Takes one answer off each script, so entry i belongs to script i and the asker later
    // continues with the second answer.
    std::vector<PinWaitEntry> entries;
    for (auto& script : scripts_) entries.push_back({.status = next(script)});
    return entries;
  }

  // The returned function holds this instance and the entries by reference; both must live until
  // the wait is over.
  AskAgain asker(std::vector<PinWaitEntry>& entries) {
    return [this, &entries](const std::vector<std::size_t>& indices) -> Status {
      rounds_.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_), indices});
      // The new answer replaces the old one, so its nextAttemptIn sets the pause before the next
      // ask.
      for (std::size_t i : indices) entries[i].status = next(scripts_[i]);
      return {};
    };
  }

  const std::vector<Round>& rounds() const { return rounds_; }

 private:
  static PinResponse next(std::deque<PinResponse>& script) {
    // EXPECT only notes the failure and goes on, and front() on an empty deque is undefined, so
    // the next line returns a made-up pending answer instead.
    EXPECT_FALSE(script.empty()) << "asked once more than scripted";
    if (script.empty()) return status("asked too often");
    PinResponse answer = script.front();
    script.pop_front();
    return answer;
  }

  const FakeClock& clock_;
  const Clock::TimePoint start_;
  std::vector<std::deque<PinResponse>> scripts_;
  std::vector<Round> rounds_;
};

TEST(PinWait, AsksEachRecordAgainWhenItsPauseHasPassed) {
  struct Case {
    const char* name;
    std::vector<std::deque<PinResponse>> scripts;
    std::vector<ScriptedInstance::Round> rounds;
    std::vector<std::string> states;
  };
  // The first answer of each script is used up before the wait, so a script of n answers allows n
  // - 1 asks. In the second case record 1 is asked at 3, 6 and 9 seconds, each answer adding 3,
  // while record 0 keeps its own time at 10.
  const Case cases[] = {
      {.name = "queued twice, then pinned",
       .scripts = {{status("queued", 2), status("queued", 2), status("pinned")}},
       .rounds = {{2s, {0}}, {4s, {0}}},
       .states = {"pinned"}},
      {.name = "each record at its own pace",
       .scripts = {{status("queued", 10), status("pinned")},
                   {status("queued", 3), status("pinning", 3), status("queued", 3), status("pinned")}},
       .rounds = {{3s, {1}}, {6s, {1}}, {9s, {1}}, {10s, {0}}},
       .states = {"pinned", "pinned"}},
      {.name = "records due together are asked in one round",
       .scripts = {{status("queued", 4), status("pinned")}, {status("queued", 4), status("failed")}},
       .rounds = {{4s, {0, 1}}},
       .states = {"pinned", "failed"}},
      {.name = "final states are never asked about again",
       .scripts = {{status("pinned")}, {status("failed")}, {status("queued", 1), status("pinned")}},
       .rounds = {{1s, {2}}},
       .states = {"pinned", "failed", "pinned"}},
      {.name = "an instance that names no pause is asked at the default one",
       .scripts = {{status("queued"), status("pinned")}},
       .rounds = {{kUnnamedPinPace, {0}}},
       .states = {"pinned"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Context context;
    ScriptedInstance instance(clock, c.scripts);
    std::vector<PinWaitEntry> entries = instance.firstAnswers();
    // An hour is far beyond the longest script, so these cases end because every record is final,
    // not at the deadline.
    ASSERT_TRUE(waitForPins(clock, context, clock.now() + 1h, entries, instance.asker(entries)));
    EXPECT_EQ(instance.rounds(), c.rounds);
    std::vector<std::string> states;
    for (const PinWaitEntry& entry : entries) states.push_back(entry.status.state);
    EXPECT_EQ(states, c.states);
  }
}

TEST(PinWait, EndsWhenTheNextAskWouldComeAfterTheDeadline) {
  FakeClock clock;
  Context context;
  // The ask at 60s is answered with another 60s pause, which would put the next one at 120s, past
  // the deadline of 100s. Running out of time still counts as success, and the record stays
  // queued.
  ScriptedInstance instance(clock, {{status("queued", 60), status("queued", 60)}});
  std::vector<PinWaitEntry> entries = instance.firstAnswers();
  ASSERT_TRUE(waitForPins(clock, context, clock.now() + 100s, entries, instance.asker(entries)));
  EXPECT_EQ(instance.rounds(), (std::vector<ScriptedInstance::Round>{{60s, {0}}}));
  // Nothing is slept past the last ask: the wait ends at once.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{60s}));
  EXPECT_EQ(entries[0].status.state, "queued");
}

TEST(PinWait, CancelledContextEndsTheWaitWithoutAsking) {
  FakeClock clock;
  Context context;
  // Cancelled before the wait starts, so even the first pause must not lead to an ask.
  context.cancel();
  ScriptedInstance instance(clock, {{status("queued", 5)}});
  std::vector<PinWaitEntry> entries = instance.firstAnswers();
  Status waited = waitForPins(clock, context, clock.now() + 1h, entries, instance.asker(entries));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(hasKind(waited.error(), kCanceled)) << waited.error().text();
  EXPECT_TRUE(instance.rounds().empty());
}

TEST(PinWait, FailedAskEndsTheWaitWithItsError) {
  FakeClock clock;
  Context context;
  // The records fall due at 1s and 2s. The ask at 1s fails, so the second record's turn never
  // comes and the count stays at 1.
  std::vector<PinWaitEntry> entries{{.status = status("queued", 1)}, {.status = status("queued", 2)}};
  int rounds = 0;
  Status waited = waitForPins(clock, context, clock.now() + 1h, entries, [&](const std::vector<std::size_t>&) {
    ++rounds;
    return Status(fail("pin: the instance is gone"));
  });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "pin: the instance is gone");
  EXPECT_EQ(rounds, 1);
}

TEST(PinWait, SummaryCountsRecordsByState) {
  struct Case {
    std::vector<std::string> states;
    std::string summary;
  };
  // The first case starts with a queued record yet lists pinned first, so the order is not that of
  // appearance. A state comes from the instance, so control bytes in it are printed as escapes.
  const Case cases[] = {
      {.states = {"queued", "pinned", "failed", "pinned"}, .summary = "4 records: 2 pinned, 1 queued, 1 failed"},
      {.states = {"pinned"}, .summary = "1 record: 1 pinned"},
      {.states = {"queued", "queued"}, .summary = "2 records: 2 queued"},
      {.states = {"", "bad\x1b[2Jstate"}, .summary = "2 records: 1 without a state, 1 bad\\x1b[2Jstate"},
  };
  for (const Case& c : cases) {
    std::vector<PinWaitEntry> entries;
    for (const std::string& state : c.states) entries.push_back({.status = status(state)});
    EXPECT_EQ(pinSummary(entries), c.summary);
  }
}

}  // namespace
}  // namespace oxel
