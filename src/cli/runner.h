#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/reporter.h"

namespace oxel {

// Entries of one run in flight at once, as --jobs and OXEL_JOBS allow.
inline constexpr int kMaxJobs = 64;

// The oldest a token minted ahead may be when its call goes out. A PDS
// grants a few minutes at least; a minute leaves room for clocks that
// disagree and for the call itself.
inline constexpr std::chrono::seconds kTokenUseBy{60};

// What one job runs with: its number (from 1), its context (for a job that
// names a method one of its own, cancelled with the command or at once when
// the run stops before it comes; for any other the command's), where its
// events go (held and replayed in entry order when jobs run side by side),
// and, for a job that names a method, the token minted ahead for its first
// call.
struct JobRun {
  int number;
  const Context& context;
  Reporter& reporter;
  std::function<Result<std::string>()> firstToken;
};

// What a job gives back: its result as data, or nothing for an entry it
// left out (counted as skipped), or its failure.
using JobResult = Result<std::optional<Json>>;

// One entry's work. `method` is the instance method its call needs a token
// for; a job with none (a skipped entry, a dry run's, a local hash) costs
// no request, and its turn starts no login. `item` is what the entry is
// about as the user named it (its file, its CID), for whatever reports it.
struct Job {
  std::string_view method;
  std::string item;
  std::function<JobResult(const JobRun& run)> work;
  // Work that names no method and is over in moments (an entry already
  // known to be left out): the reader runs it in place, so that a run of
  // such entries wakes no worker for each.
  bool inPlace = false;
};

// A job's result as the sink takes it, with the entry's number and item
// (empty for an entry the source could not read) and how long its work took.
struct EntryOutcome {
  int number = 0;
  std::string item;
  JobResult result;
  std::chrono::milliseconds elapsed{0};
};

// Hands out the jobs in order: the job of entry `number`, nothing after the
// last, or the error of reading it, which ends the reading there. It may
// block, on the context the run reads with.
using JobSource = std::function<Result<std::optional<Job>>(int number)>;

// Takes every outcome in entry order, as soon as it and all before it are
// done, after the job's held events have been replayed. An error it returns
// ends the run with that error; under FailurePolicy::StopAtFirst a failed
// outcome ends it in any case, with the outcome's error if the sink
// returned none of its own.
using JobSink = std::function<Status(const EntryOutcome& outcome)>;

// Where the jobs' tokens come from: a session, started once before the
// first job that names a method, that mints a token for each call.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The login. Its failure is the outcome of the entry it came before.
  virtual Status start() = 0;
  virtual Result<std::string> mint(const Context& context, std::string_view method) = 0;
};

enum class FailurePolicy {
  // The first failure in entry order ends the run: no later job starts,
  // later ones already running stop at once, earlier ones finish and reach
  // the sink, and the failure itself reaches the sink and is the result.
  StopAtFirst,
  // Every job runs and every failure reaches the sink, which decides
  // whether the run goes on.
  ReportEvery,
};

struct RunSettings {
  // The command's: every job's context is a child of it.
  const Context& context;
  int jobs = 1;
  FailurePolicy onFailure = FailurePolicy::StopAtFirst;
  // The context the source reads with: cancelled once the run wants no more
  // entries, so that a read waiting for a slow producer ends then.
  const Context& reading;
  // The clock of the tokens' use-by age.
  const Clock& clock;
  // The command's reporter: every job's events end up there.
  Reporter& reporter;
  // Started before the first job that names a method is queued, or before
  // anything is read when `startFirst`; its tokens are minted ahead, while
  // earlier jobs still run. Needed by any run whose jobs name a method.
  TokenSource* tokens = nullptr;
  bool startFirst = false;
  std::chrono::milliseconds tokenUseBy = kTokenUseBy;
  // Holds every job's events until its turn even when one job runs at a
  // time, as a progress line that the events would break needs.
  bool holdEvents = false;
};

// Runs the source's jobs, up to `jobs` at once, each with the token minted
// for it while the ones before it ran, and hands their outcomes to the sink
// in entry order. Memory follows the number of jobs, never the length of
// the run: jobs are read only a few windows ahead of the last outcome
// handed on.
Status runInOrder(const RunSettings& settings, const JobSource& source, const JobSink& sink);

}  // namespace oxel
