#include "cli/runner.h"

#include <malloc.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/thread_pool.h"
#include "cli/hints.h"
#include "cli/report.h"
#include "cli/token_ahead.h"

namespace oxel {
namespace {

// An entry taken from the source, with its own context and its token on the
// way; or the failure of taking it. The context is shared with the mint
// ahead, which may outlive the claim on a minting thread.
struct Claim {
  int number = 0;
  Result<Job> job;
  std::string item{};
  std::shared_ptr<Context> context{};
  std::unique_ptr<TokenAhead> token{};
};

struct Finished {
  EntryOutcome outcome;
  std::unique_ptr<HeldReporter> events;
};

// One run on its way. A reader takes jobs from the source in order and
// starts minting each one's token as it queues it; workers take jobs from
// the queue and run them side by side; whoever finishes hands on every
// outcome that is now next in entry order. The queue holds as many jobs as
// there are workers, so each worker finds its next token minted while it
// ran the last; and jobs run ahead of the last outcome handed on by a few
// windows only.
class OrderedRun {
 public:
  OrderedRun(const RunSettings& settings, const JobSource& source, const JobSink& sink)
      : settings_(settings),
        source_(source),
        sink_(sink),
        window_(kWindowPerJob * settings.jobs),
        hold_(settings.jobs > 1 || settings.holdEvents),
        minters_(settings.jobs) {}

  Status run() {
    try {
      std::jthread reader([this] { read(); });
      runWorkers();
      // A reader still waiting for a slow producer ends now.
      settings_.reading.cancel();
    } catch (const std::system_error& e) {
      return fail(fmt::format("starting a thread: {}", e.what()));
    }
    // Only the run knows how many jobs ran out of descriptors together.
    if (failure_) return fail(withDescriptorHint(*failure_, settings_.jobs));
    return {};
  }

 private:
  static constexpr int kWindowPerJob = 4;
  static constexpr int kTrimEvery = 500;  // outcomes

  void runWorkers() {
    if (settings_.jobs <= 1) return work();
    std::vector<std::jthread> workers;
    try {
      for (int i = 0; i < settings_.jobs; ++i) workers.emplace_back([this] { work(); });
    } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): handled below
      // Out of threads: the run goes on with those it has.
    }
    if (workers.empty()) work();
  }

  void read() {
    if (settings_.startFirst) {
      if (Status started = startOnce(); !started) return static_cast<void>(queue(Claim{1, fail(started.error())}));
    }
    for (int number = 1; waitForRoom(number); ++number) {
      Result<std::optional<Job>> next = source_(number);
      if (next && !next->has_value()) return endOfJobs();
      // NOLINTNEXTLINE(bugprone-unchecked-optional-access): an empty one ended the loop above
      Claim claim{number, next ? Result<Job>(std::move(**next)) : fail(next.error())};
      if (claim.job) claim.item = claim.job->item;
      if (claim.job && !claim.job->method.empty()) {
        if (Status started = startOnce(); !started) claim.job = fail(started.error());
      }
      if (claim.job && claim.job->inPlace && claim.job->method.empty()) {
        finish(runJob(std::move(claim)));
        continue;
      }
      if (!queue(std::move(claim))) return;
    }
    endOfJobs();
  }

  // Starts the token source the first time; every later caller gets the
  // same outcome.
  Status startOnce() {
    if (!started_) {
      started_ = true;
      if (settings_.tokens != nullptr) {
        if (Status s = settings_.tokens->start(); !s) startFailure_ = s.error();
      }
    }
    if (startFailure_) return fail(*startFailure_);
    return {};
  }

  // Whether entry `number` may be read: once the queue and the window have
  // room for it, unless the run stops first.
  bool waitForRoom(int number) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stopped_ || (std::ssize(queue_) < settings_.jobs && number <= handed_ + window_); });
    return !stopped_;
  }

  // Queues a claim, with a context of its own and its mint on the way when
  // it calls the instance; false once nothing more is to be read after it.
  // A job that calls nothing (a hash, an entry left out) is over in moments
  // and runs on the command's context, which a batch of a hundred thousand
  // such entries makes no descriptor for.
  bool queue(Claim claim) {
    if (claim.job && !claim.job->method.empty()) {
      claim.context = std::make_shared<Context>(&settings_.context);
      if (Status usable = claim.context->usable(); !usable) {
        claim.job = fail(usable.error());
        claim.context.reset();
      }
    }
    const bool last = !claim.job;
    if (claim.job && !claim.job->method.empty() && settings_.tokens != nullptr) claim.token = mintAhead(claim);
    std::lock_guard lock(mutex_);
    if (claim.context) {
      if (failedAt_ && claim.number > *failedAt_) claim.context->cancel();
      live_.emplace(claim.number, claim.context);
    }
    queue_.push_back(std::move(claim));
    if (last) {
      readingDone_ = true;
      ready_.notify_all();
    } else {
      ready_.notify_one();
    }
    return !last;
  }

  std::unique_ptr<TokenAhead> mintAhead(const Claim& claim) {
    auto mint = [tokens = settings_.tokens, context = claim.context, method = claim.job->method] {
      return tokens->mint(*context, method);
    };
    return std::make_unique<TokenAhead>(minters_, std::move(mint), settings_.clock, settings_.tokenUseBy);
  }

  void endOfJobs() {
    std::lock_guard lock(mutex_);
    readingDone_ = true;
    ready_.notify_all();
  }

  // The next queued job; nothing once the jobs have ended or the run is
  // stopping.
  std::optional<Claim> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return stopped_ || !queue_.empty() || readingDone_; });
    if (stopped_ || queue_.empty()) return std::nullopt;
    Claim claim = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_all();
    return claim;
  }

  void work() {
    while (std::optional<Claim> claim = take()) finish(runJob(std::move(*claim)));
  }

  Finished runJob(Claim claim) {
    if (!claim.job) return {{claim.number, std::move(claim.item), fail(claim.job.error())}, nullptr};
    // The reader runs a job in place while a worker may still report on an
    // earlier one: its events wait for their turn.
    const bool hold = hold_ || claim.job->inPlace;
    auto events = hold ? std::make_unique<HeldReporter>(&settings_.reporter) : nullptr;
    Reporter& reporter = events ? *events : settings_.reporter;
    TokenAhead* token = claim.token.get();
    const Context& context = claim.context ? *claim.context : settings_.context;
    const JobRun run{claim.number, context, reporter, [token]() -> Result<std::string> {
                       if (token == nullptr) return fail("no token was minted for this job");
                       return token->take();
                     }};
    const Clock::TimePoint started = settings_.clock.now();
    JobResult result = claim.job->work(run);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.clock.now() - started);
    // A token the job never took may still be on its way: nobody wants it now.
    if (claim.context) claim.context->cancel();
    return {{claim.number, std::move(claim.item), std::move(result), elapsed}, std::move(events)};
  }

  // Once a job has failed for good, nothing after it can be handed on:
  // every later job stops at once, in flight, queued or minting, and the
  // source stops reading.
  void stopAfter(int number) {
    if (failedAt_ && *failedAt_ <= number) return;
    failedAt_ = number;
    stopped_ = true;
    settings_.reading.cancel();
    for (auto later = live_.upper_bound(number); later != live_.end(); ++later) later->second->cancel();
  }

  void finish(Finished done) {
    const int number = done.outcome.number;
    std::lock_guard lock(mutex_);
    const bool wasStopped = stopped_;
    const int wasHanded = handed_;
    live_.erase(number);
    if (!done.outcome.result && settings_.onFailure == FailurePolicy::StopAtFirst) stopAfter(number);
    finished_.emplace(number, std::move(done));
    handReady();
    // Idle workers wake only for a stop, and the reader only when the
    // window moved: a wake-up for nothing costs as much as a short job.
    if (handed_ != wasHanded || stopped_) room_.notify_all();
    if (stopped_ && !wasStopped) ready_.notify_all();
  }

  // Hands the sink every outcome that is next in entry order, up to the one
  // that ends the run.
  void handReady() {
    while (!failure_ && !finished_.empty() && finished_.begin()->first == handed_ + 1) {
      Finished done = std::move(finished_.begin()->second);
      finished_.erase(finished_.begin());
      if (done.events) done.events->replayTo(settings_.reporter);
      std::optional<Error> failed;
      if (!done.outcome.result && settings_.onFailure == FailurePolicy::StopAtFirst) {
        failed = done.outcome.result.error();
      }
      Status taken = sink_(done.outcome);
      if (!taken) failed = taken.error();
      if (failed) {
        failure_ = std::move(failed);
        stopAfter(handed_ + 1);
        finished_.clear();
        queue_.clear();
        return;
      }
      ++handed_;
      // Freed memory scattered over the arenas of many workers stays in the
      // process unless handed back now and then.
      if (settings_.jobs > 1 && handed_ % kTrimEvery == 0) static_cast<void>(malloc_trim(0));
    }
  }

  const RunSettings& settings_;
  const JobSource& source_;
  const JobSink& sink_;
  const int window_;
  const bool hold_;
  bool started_ = false;  // the reader's alone
  std::optional<Error> startFailure_;
  ThreadPool minters_;

  std::mutex mutex_;               // guards everything below, and the sink
  std::condition_variable room_;   // the queue or the window has room
  std::condition_variable ready_;  // a job is queued, or there will be none
  std::deque<Claim> queue_;
  int handed_ = 0;  // outcomes handed on in order
  bool readingDone_ = false;
  bool stopped_ = false;
  std::optional<int> failedAt_;                   // the earliest entry known to have failed
  std::map<int, std::shared_ptr<Context>> live_;  // contexts of the entries queued or running
  std::map<int, Finished> finished_;              // done, waiting for an earlier entry
  std::optional<Error> failure_;
};

}  // namespace

Status runInOrder(const RunSettings& settings, const JobSource& source, const JobSink& sink) {
  // A source that waits on a reading context without a descriptor could
  // not be stopped.
  if (Status usable = settings.reading.usable(); !usable) return fail(withDescriptorHint(usable.error(), 1));
  return OrderedRun(settings, source, sink).run();
}

}  // namespace oxel
