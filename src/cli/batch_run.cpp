#include "cli/batch_run.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "atproto/session.h"
#include "base/io.h"
#include "cli/report.h"

namespace oxel {
namespace {

// Standard error text of one entry, held back while a progress line is shown
// or entries run side by side, so that it comes out whole, in entry order,
// just before the entry's text.
class HeldText {
 public:
  HeldText() : stream_(open_memstream(&data_, &size_)) {}
  ~HeldText() {
    if (stream_ != nullptr) static_cast<void>(std::fclose(stream_));  // the text, if any, was taken
    std::free(data_);
  }
  HeldText(const HeldText&) = delete;
  HeldText& operator=(const HeldText&) = delete;

  std::FILE* stream() const { return stream_; }
  std::string text() {
    if (stream_ == nullptr || std::fflush(stream_) != 0) return {};
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
};

// A finished entry: its text or the error that ends the batch, and what it
// had to say on standard error.
struct EntryOutcome {
  Result<std::optional<std::string>> text;  // nothing: the entry was left out
  std::string notes;
};

// An entry taken from the source, with its token on the way; or the failure
// of taking it.
struct Claim {
  int number = 0;
  Result<BatchTask> task;
  std::unique_ptr<TokenAhead> token;
};

// One batch on its way. A reader takes entries from the source in order and
// starts minting each one's token as it queues it; workers take entries from
// the queue and run them side by side; whoever finishes writes every text
// that is now next in entry order. The queue holds as many entries as there
// are workers, so each worker finds its next token minted while it ran the
// last; and entries may run ahead of the last text written by a few
// windows' worth only, so memory follows the number of jobs, never the
// length of the batch.
class BatchRun {
 public:
  BatchRun(const BatchSettings& settings, const BatchSource& source)
      : settings_(settings),
        source_(source),
        window_(kWindowPerJob * settings.jobs),
        batchProgress_(settings.env.err, settings.progress, settings.totals),
        holdNotes_(settings.jobs > 1 || settings.progress.enabled),
        stdoutIsTerminal_(isatty(fileno(settings.env.out)) == 1),
        minters_(settings.jobs) {}

  Status run() {
    {
      std::jthread reader([this] { read(); });
      runWorkers();
      settings_.reading.cancel();
    }
    std::optional<int> skipped;
    if (settings_.reportSkipped) skipped = skipped_;
    if (session_ && written_ > 0) batchProgress_.finish(retries_.load(), skipped);
    if (settings_.reportSkipped) {
      if (Status reported = settings_.reportSkipped(skipped_); !reported && !failure_) return reported;
    }
    if (failure_) return fail(*failure_);
    return {};
  }

 private:
  static constexpr int kWindowPerJob = 4;
  static constexpr int kArenas = 1;
  static constexpr int kTrimEvery = 500;  // texts

  void runWorkers() {
    if (settings_.jobs <= 1) return work();
    // glibc gives each thread that allocates an arena of its own, up to
    // eight per core, and each keeps the pages it once held: with 64 workers
    // memory would follow the length of the batch rather than the number of
    // jobs. One arena keeps the workers' short allocations on pages that are
    // reused (the workers mostly wait on the network, so they hardly contend
    // for it).
    mallopt(M_ARENA_MAX, kArenas);
    std::vector<std::jthread> workers;
    try {
      for (int i = 0; i < settings_.jobs; ++i) workers.emplace_back([this] { work(); });
    } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): handled below
      // Out of threads: the batch goes on with those it has.
    }
    if (workers.empty()) work();
  }

  // Queues the source's entries while the batch wants more, logging in
  // first or before the first entry's token.
  void read() {
    if (settings_.loginFirst) {
      if (Status in = logIn(); !in) return queueFailure(1, in.error());
    }
    for (int number = 1; waitForRoom(number); ++number) {
      Result<std::optional<BatchTask>> next = source_(number);
      if (next && !next->has_value()) return endOfEntries();
      // NOLINTNEXTLINE(bugprone-unchecked-optional-access): an empty one ended the loop above
      Claim claim{number, next ? Result<BatchTask>(std::move(**next)) : fail(next.error()), nullptr};
      if (claim.task && !session_) {
        if (Status in = logIn(); !in) claim.task = fail(in.error());
      }
      bool last = !claim.task;
      if (claim.task)
        claim.token = std::make_unique<TokenAhead>(minters_, [this] { return mint(); }, settings_.tokenUseBy);
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(claim));
      if (last) readingDone_ = true;
      ready_.notify_all();
      if (last) return;
    }
    endOfEntries();
  }

  // Whether entry `number` may be read: once the queue and the window have
  // room for it, unless the batch stops first.
  bool waitForRoom(int number) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stopped_ || (std::ssize(queue_) < settings_.jobs && number <= written_ + window_); });
    return !stopped_;
  }

  void queueFailure(int number, Error error) {
    std::lock_guard lock(mutex_);
    queue_.push_back(Claim{number, fail(std::move(error)), nullptr});
    readingDone_ = true;
    ready_.notify_all();
  }

  void endOfEntries() {
    std::lock_guard lock(mutex_);
    readingDone_ = true;
    ready_.notify_all();
  }

  Status logIn() {
    const CommandEnv& env = settings_.env;
    const Config& config = settings_.config;
    StreamReporter reporter(env.err);
    auto session = oxel::logIn(env, config, reporter);
    if (!session) return fail(session.error());
    session_ = std::move(*session);
    return {};
  }

  Result<std::string> mint() {
    return mintFromSession(settings_.env.context, *session_, settings_.config.aud, settings_.nsid);
  }

  // The next queued entry; nothing once the entries have ended or the batch
  // is stopping.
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
    while (std::optional<Claim> claim = take()) {
      if (!claim->task) {
        finish(claim->number, {fail(claim->task.error()), {}});
        continue;
      }
      Context entryContext(&settings_.env.context);
      enter(claim->number, entryContext);
      EntryOutcome outcome = perform(*claim, entryContext);
      leave(claim->number);
      finish(claim->number, std::move(outcome));
    }
  }

  // An entry on its way can be stopped by a failure of an earlier one; one
  // that starts after such a failure is stopped before it sends anything.
  void enter(int number, const Context& entryContext) {
    std::lock_guard lock(mutex_);
    running_.emplace(number, &entryContext);
    if (failedAt_ && number > *failedAt_) entryContext.cancel();
  }

  void leave(int number) {
    std::lock_guard lock(mutex_);
    running_.erase(number);
  }

  // Once an entry has failed for good, nothing after it can be written: every
  // later entry stops at once, in flight or waiting to try again, the source
  // stops reading, and only the earlier entries are waited for.
  void stopAfter(int number) {
    if (failedAt_ && *failedAt_ <= number) return;
    failedAt_ = number;
    stopped_ = true;
    settings_.reading.cancel();
    for (auto later = running_.upper_bound(number); later != running_.end(); ++later) later->second->cancel();
  }

  EntryOutcome perform(Claim& claim, const Context& entryContext) {
    HeldText notes;
    // Without memory for the held text a warning goes out at once instead.
    std::FILE* err = holdNotes_ && notes.stream() != nullptr ? notes.stream() : settings_.env.err;
    const EntryRun run{claim.number,
                       entryContext,
                       *session_,
                       err,
                       [this, last = std::int64_t{0}](std::int64_t sent) mutable {
                         batchProgress_.addSent(sent - last);
                         last = sent;
                       },
                       CallHooks{[&claim] { return claim.token->take(); }, [this] { ++retries_; }}};
    Result<std::optional<std::string>> text = (*claim.task)(run);
    return {std::move(text), holdNotes_ ? notes.text() : std::string()};
  }

  void finish(int number, EntryOutcome outcome) {
    std::lock_guard lock(mutex_);
    if (!outcome.text) stopAfter(number);
    finished_.emplace(number, std::move(outcome));
    writeReady();
    room_.notify_all();
    ready_.notify_all();
  }

  // Writes the texts that are next in entry order, up to the first failure,
  // which becomes the batch's error.
  void writeReady() {
    while (!failure_ && !finished_.empty() && finished_.begin()->first == written_ + 1) {
      EntryOutcome outcome = std::move(finished_.begin()->second);
      finished_.erase(finished_.begin());
      if (!outcome.notes.empty()) {
        batchProgress_.erase();
        // Like any warning: one that cannot be written changes nothing about the entry.
        static_cast<void>(writeAll(settings_.env.context, settings_.env.err, outcome.notes));
      }
      if (!outcome.text) {
        failure_ = outcome.text.error();
      } else if (!outcome.text->has_value()) {
        ++skipped_;
      } else {
        if (stdoutIsTerminal_) batchProgress_.erase();
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): an empty one was counted as skipped
        Status written = writeAll(settings_.env.context, settings_.env.out, **outcome.text);
        if (!written && !settings_.textBestEffort) failure_ = written.error();
      }
      if (failure_) {
        batchProgress_.erase();
        stopAfter(written_ + 1);
        finished_.clear();
        queue_.clear();
        return;
      }
      ++written_;
      batchProgress_.fileDone();
      // Freed memory scattered over the arenas of many workers stays in the
      // process unless handed back now and then.
      if (settings_.jobs > 1 && written_ % kTrimEvery == 0) static_cast<void>(malloc_trim(0));
    }
  }

  const BatchSettings& settings_;
  const BatchSource& source_;
  const int window_;
  BatchProgressDisplay batchProgress_;
  const bool holdNotes_;
  const bool stdoutIsTerminal_;
  std::unique_ptr<PdsSession> session_;  // set by the reader before the first entry is queued
  ThreadPool minters_;                   // mints from session_, so ends before it
  std::atomic<int> retries_{0};

  std::mutex mutex_;               // guards everything below, and the writing of texts
  std::condition_variable room_;   // the queue or the window has room
  std::condition_variable ready_;  // an entry is queued, or there will be none
  std::deque<Claim> queue_;
  int written_ = 0;  // entries done in order, the skipped ones included
  int skipped_ = 0;
  bool readingDone_ = false;
  bool stopped_ = false;
  std::optional<int> failedAt_;            // the earliest entry known to have failed
  std::map<int, const Context*> running_;  // entries on their way, by number
  std::map<int, EntryOutcome> finished_;   // done, waiting for an earlier entry
  std::optional<Error> failure_;
};

}  // namespace

Status runBatch(const BatchSettings& settings, const BatchSource& source) {
  return BatchRun(settings, source).run();
}

}  // namespace oxel
