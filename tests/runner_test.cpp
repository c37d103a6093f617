#include "cli/runner.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_clock.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Everything a run told its reporter and its sink, in the order it came.
class Transcript : public Reporter {
 public:
  void retrying(const RetryNotice& notice) override { add("retry " + notice.call); }
  void inactiveAccount(std::string_view, std::string_view) override { add("inactive"); }
  void warning(std::string_view text) override { add("warning " + std::string(text)); }
  void waitingForRateLimit(const RateLimitWait& wait) override { add("waiting for " + wait.server); }
  void requestFinished(const RequestNotice& notice) override { add("request " + notice.url); }
  void entryFinished(const EntryNotice& notice) override { add(fmt::format("entry {}", notice.number)); }
  void transferring(const TransferNotice& notice) override { add(fmt::format("transfer {}", notice.number)); }
  void runFinished(const RunSummary&) override { add("summary"); }

  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Mints "token-N" for the N-th mint and counts the starts; a mint may be
// told to wait until its context is cancelled, as a PDS that holds the
// request would make it.
class FakeTokens : public TokenSource {
 public:
  Status start() override {
    ++starts;
    if (refuseStart) return fail("AuthenticationRequired: Invalid identifier or password");
    return {};
  }
  Result<std::string> mint(const Context& context, std::string_view) override {
    const int number = ++mints;
    if (holdMints) {
      pollfd cancelled{context.waitFd(), POLLIN, 0};
      // Bounded, so that a fault shows as a failed expectation, not a hung suite.
      if (poll(&cancelled, 1, 30000) == 1) ++cancelledMints;
      return fail(canceledError());
    }
    return "token-" + std::to_string(number);
  }

  std::atomic<int> starts{0};
  std::atomic<int> mints{0};
  std::atomic<int> cancelledMints{0};
  bool refuseStart = false;
  bool holdMints = false;
};

std::string describe(const JobResult& result) {
  return result ? (*result)->dump() : "!" + result.error().text();
}

// What one test job does: wait for the clock or for other jobs, then
// succeed with its number, fail, or take its token.
struct Plan {
  std::string_view method = "dev.oxel.repo.uploadFile";
  bool fails = false;
  std::chrono::milliseconds holds{0};  // advanced on the fake clock
  int holdsOnceMinted = 0;             // holds only once this many tokens are minted
  std::string warning{};
  bool inPlace = false;
  bool holdsUntilInPlaceRan = false;  // holds until a job run in place has run
};

// Runs `plans` as jobs and writes "N: what" to the transcript for every
// outcome the sink is handed.
struct Harness {
  FakeClock clock;
  Context context;
  Transcript transcript;
  FakeTokens tokens;
  std::atomic<int> jobsRun{0};
  std::atomic<bool> inPlaceRan{false};

  Status run(const std::vector<Plan>& plans, int jobs, FailurePolicy policy = FailurePolicy::StopAtFirst,
             bool startFirst = false) {
    Context reading(&context);
    JobSource source = [&](int number) -> Result<std::optional<Job>> {
      if (number > std::ssize(plans)) return std::nullopt;
      const Plan& plan = plans[static_cast<std::size_t>(number - 1)];
      return Job{plan.method, std::to_string(number),
                 [this, &plan](const JobRun& run) -> JobResult {
                   ++jobsRun;
                   if (plan.inPlace) inPlaceRan = true;
                   if (!plan.warning.empty()) run.reporter.warning(plan.warning);
                   std::optional<Result<std::string>> token;
                   if (!plan.method.empty()) token = run.firstToken();
                   for (int i = 0; i < 3000 && tokens.mints.load() < plan.holdsOnceMinted; ++i) {
                     std::this_thread::sleep_for(1ms);
                   }
                   for (int i = 0; i < 3000 && plan.holdsUntilInPlaceRan && !inPlaceRan; ++i) {
                     std::this_thread::sleep_for(1ms);
                   }
                   if (plan.holdsUntilInPlaceRan && !inPlaceRan) return fail("nothing ran in place meanwhile");
                   if (plan.holds.count() > 0) clock.advance(plan.holds);
                   if (plan.fails) return fail(fmt::format("entry {} failed", run.number));
                   if (!token) return Json(run.number);
                   if (!*token) return fail(token->error());
                   return Json(**token);
                 },
                 plan.inPlace};
    };
    JobSink sink = [&](const EntryOutcome& outcome) -> Status {
      transcript.add(fmt::format("{}: {}", outcome.number, describe(outcome.result)));
      return {};
    };
    const RunSettings settings{.context = context,
                               .jobs = jobs,
                               .onFailure = policy,
                               .reading = reading,
                               .clock = clock,
                               .reporter = transcript,
                               .tokens = &tokens,
                               .startFirst = startFirst,
                               .tokenUseBy = 60s};
    return runInOrder(settings, source, sink);
  }
};

TEST(Runner, HandsOutcomesOnInEntryOrderWithTheirEventsJustBefore) {
  for (int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    Harness h;
    std::vector<Plan> plans(6);
    for (std::size_t i = 0; i < plans.size(); ++i) plans[i].warning = fmt::format("w{}", i + 1);
    ASSERT_TRUE(h.run(plans, jobs));
    std::vector<std::string> expected;
    for (int i = 1; i <= 6; ++i) {
      expected.push_back(fmt::format("warning w{}", i));
      expected.push_back(fmt::format("{}: \"token-{}\"", i, i));
    }
    // Side by side the mints may finish in any order: only the order of
    // the lines and the count of the tokens are fixed.
    std::vector<std::string> lines = h.transcript.lines();
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); i += 2) {
      EXPECT_EQ(lines[i], expected[i]);
      EXPECT_TRUE(lines[i + 1].starts_with(std::to_string(i / 2 + 1) + ": \"token-")) << lines[i + 1];
    }
    EXPECT_EQ(h.tokens.mints.load(), 6);
    EXPECT_EQ(h.tokens.starts.load(), 1);
  }
}

// Side by side, a long body's progress is passed on as it comes while the
// job's other events wait for its turn; and each outcome carries the time
// its job took on the run's clock.
TEST(Runner, PassesTransferProgressOnAtOnceAndTimesEachJob) {
  FakeClock clock;
  Context context;
  Context reading(&context);
  Transcript transcript;
  const auto progressOfTwoSeen = [&transcript] {
    std::vector<std::string> lines = transcript.lines();
    return std::ranges::find(lines, "transfer 2") != lines.end();
  };
  JobSource source = [&](int number) -> Result<std::optional<Job>> {
    if (number > 2) return std::nullopt;
    return Job{"", std::to_string(number), [&](const JobRun& run) -> JobResult {
                 if (run.number == 2) {
                   run.reporter.transferring({.number = 2});
                   run.reporter.requestFinished({.url = "u2"});
                   return Json(2);
                 }
                 for (int i = 0; i < 3000 && !progressOfTwoSeen(); ++i) std::this_thread::sleep_for(1ms);
                 clock.advance(5s);
                 return Json(1);
               }};
  };
  std::chrono::milliseconds firstTook{0};
  JobSink sink = [&](EntryOutcome outcome) -> Status {
    transcript.add(fmt::format("{}: {}", outcome.number, describe(outcome.result)));
    if (outcome.number == 1) firstTook = outcome.elapsed;
    return {};
  };
  const RunSettings settings{.context = context, .jobs = 2, .reading = reading, .clock = clock, .reporter = transcript};
  ASSERT_TRUE(runInOrder(settings, source, sink));
  EXPECT_EQ(transcript.lines(), (std::vector<std::string>{"transfer 2", "1: 1", "request u2", "2: 2"}));
  EXPECT_EQ(firstTook, 5000ms);
}

TEST(Runner, StopsAtTheFirstFailureInEntryOrder) {
  for (int jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    Harness h;
    std::vector<Plan> plans(8);
    plans[2].fails = true;
    Status done = h.run(plans, jobs);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "entry 3 failed");
    std::vector<std::string> lines = h.transcript.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "3: !entry 3 failed");
    // At most the entries already on their way when it failed ran.
    EXPECT_LE(h.jobsRun.load(), 3 + 2 * jobs);
  }
}

// An entry known to be left out is settled by the reader while an earlier
// upload is still on its way, with no worker free for it; its events and
// outcome still wait for their turn.
TEST(Runner, AJobRunInPlaceGoesAheadButWaitsForItsTurn) {
  for (int jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    Harness h;
    std::vector<Plan> plans = {Plan{.warning = "w1", .holdsUntilInPlaceRan = true},
                               Plan{.method = "", .warning = "w2", .inPlace = true}, Plan{.warning = "w3"}};
    ASSERT_TRUE(h.run(plans, jobs));
    std::vector<std::string> lines = h.transcript.lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "warning w1");
    EXPECT_TRUE(lines[1].starts_with("1: \"token-")) << lines[1];
    EXPECT_EQ(lines[2], "warning w2");
    EXPECT_EQ(lines[3], "2: 2");
    EXPECT_EQ(lines[4], "warning w3");
    EXPECT_TRUE(lines[5].starts_with("3: \"token-")) << lines[5];
    EXPECT_EQ(h.tokens.mints.load(), 2);
  }
}

TEST(Runner, ReportsEveryFailureWhenAskedTo) {
  Harness h;
  std::vector<Plan> plans(4, Plan{.method = ""});
  plans[1].fails = true;
  plans[2].fails = true;
  ASSERT_TRUE(h.run(plans, 2, FailurePolicy::ReportEvery));
  EXPECT_EQ(h.transcript.lines(),
            (std::vector<std::string>{"1: 1", "2: !entry 2 failed", "3: !entry 3 failed", "4: 4"}));
}

// Jobs that call nothing cost no login and no token: a re-run that finds
// every file recorded asks the PDS for nothing.
TEST(Runner, StartsTheSessionOnlyForAJobThatNamesAMethod) {
  struct Case {
    const char* name;
    std::vector<Plan> plans;
    bool startFirst;
    int starts;
    int mints;
  };
  const Case cases[] = {
      {.name = "no job calls",
       .plans = {Plan{.method = ""}, Plan{.method = ""}},
       .startFirst = false,
       .starts = 0,
       .mints = 0},
      {.name = "the second calls", .plans = {Plan{.method = ""}, Plan{}}, .startFirst = false, .starts = 1, .mints = 1},
      {.name = "started first", .plans = {Plan{.method = ""}}, .startFirst = true, .starts = 1, .mints = 0},
      {.name = "started first, nothing to read", .plans = {}, .startFirst = true, .starts = 1, .mints = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.run(c.plans, 2, FailurePolicy::StopAtFirst, c.startFirst));
    EXPECT_EQ(h.tokens.starts.load(), c.starts);
    EXPECT_EQ(h.tokens.mints.load(), c.mints);
  }
}

TEST(Runner, AFailedStartIsTheOutcomeOfTheEntryItCameBefore) {
  Harness h;
  h.tokens.refuseStart = true;
  Status done = h.run({Plan{.method = ""}, Plan{}, Plan{}}, 2);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "AuthenticationRequired: Invalid identifier or password");
  EXPECT_EQ(h.transcript.lines(),
            (std::vector<std::string>{"1: 1", "2: !AuthenticationRequired: Invalid identifier or password"}));
  EXPECT_EQ(h.tokens.mints.load(), 0);
}

// The first entry holds up the second for longer than a token may wait: the
// token minted ahead for the second is dropped and a fresh one minted in
// its place. With room to wait, the token minted ahead is the one used.
TEST(Runner, ATokenOlderThanItsUseByAgeIsMintedAfresh) {
  struct Case {
    std::chrono::milliseconds firstHolds;
    int mints;
  };
  for (const Case& c : {Case{.firstHolds = 61s, .mints = 3}, Case{.firstHolds = 59s, .mints = 2}}) {
    SCOPED_TRACE(c.firstHolds.count());
    Harness h;
    ASSERT_TRUE(h.run({Plan{.holds = c.firstHolds, .holdsOnceMinted = 2}, Plan{}}, 1));
    EXPECT_EQ(h.tokens.mints.load(), c.mints);
  }
}

// A mint held by the PDS for a later entry must not keep the run waiting
// once an earlier entry has failed: it is cancelled with the entry.
TEST(Runner, AFailureCancelsTheMintsOfLaterEntries) {
  for (int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    Harness h;
    h.tokens.holdMints = true;
    std::vector<Plan> plans(6);
    plans[0] = Plan{.method = "", .fails = true};
    Status done = h.run(plans, jobs);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "entry 1 failed");
    EXPECT_EQ(h.tokens.cancelledMints.load(), h.tokens.mints.load());
  }
}

TEST(Runner, ASourceThatFailsEndsTheReadingAtThatEntry) {
  FakeClock clock;
  Context context;
  Context reading(&context);
  Transcript transcript;
  std::atomic<int> reads{0};
  JobSource source = [&](int number) -> Result<std::optional<Job>> {
    ++reads;
    if (number == 2) return fail("reading batch entry 2 (line 2): unexpected EOF");
    return Job{"", "", [](const JobRun& run) -> JobResult { return Json(run.number); }};
  };
  JobSink sink = [&](const EntryOutcome& outcome) -> Status {
    transcript.add(fmt::format("{}: {}", outcome.number, describe(outcome.result)));
    return {};
  };
  const RunSettings settings{.context = context,
                             .onFailure = FailurePolicy::ReportEvery,
                             .reading = reading,
                             .clock = clock,
                             .reporter = transcript};
  ASSERT_TRUE(runInOrder(settings, source, sink));
  EXPECT_EQ(transcript.lines(),
            (std::vector<std::string>{"1: 1", "2: !reading batch entry 2 (line 2): unexpected EOF"}));
  EXPECT_EQ(reads.load(), 2);
}

}  // namespace
}  // namespace oxel
