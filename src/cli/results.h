#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/command.h"
#include "cli/runner.h"

namespace oxel {

class BatchProgressDisplay;

// How a command writes what its entries gave, in entry order: its own text
// for each result, or with --json one JSON line per entry naming its item,
// with the result under `resultKey` or the error, and a last line with the
// summary.
struct ResultStyle {
  bool json = false;
  std::string_view itemKey;      // "file", "cid": what an entry's item is
  std::string_view resultKey{};  // "record", "status"; empty: the result's members join the item's
  // One result as the command prints it, with the item it is about.
  std::function<std::string(const std::string& item, const Json& result)> text;
  // Results of work that is done whatever happens to the report of it (a
  // delete): a result that cannot be written does not fail the run.
  bool bestEffort = false;
};

// What the entries of a run came to, as the sink counts them.
struct RunTally {
  int done = 0;
  int skipped = 0;
  int failed = 0;
  std::optional<int> failedEntry;  // the one that ended a run stopped at it
  std::string failedItem;          // its item as the user named it
  std::int64_t bytes = 0;          // of the results that have a "size"
};

// Writes a run's results as they come, and counts them.
class ResultWriter {
 public:
  ResultWriter(const CommandEnv& env, ResultStyle style, BatchProgressDisplay* line = nullptr);

  // One entry's outcome: its result written (nothing for a skipped one in
  // text), a failure written as a JSON line with --json and counted, and
  // what it came to told to the reporter for the log; the failure itself is
  // given back, for the run to end with or go past.
  Status take(const EntryOutcome& outcome);
  // The same for a run that reports every failure and goes on: the failure
  // is also written on standard error, and only an interrupt or a result
  // that cannot be written ends the run.
  Status takeAndGoOn(const EntryOutcome& outcome);

  // The summary: told to the reporter for the log, and with --json written
  // as the last line; `total` is the number of entries when known.
  Status summarize(std::optional<int> total, int retries);

  const RunTally& tally() const { return tally_; }

 private:
  Status takeResult(const EntryOutcome& outcome);
  Status write(const std::string& text);
  Status writeFailure(const EntryOutcome& outcome);

  const CommandEnv& env_;
  ResultStyle style_;
  BatchProgressDisplay* line_;
  const bool stdoutIsTerminal_;
  const Clock::TimePoint started_;
  RunTally tally_;
};

// The failure of a run of several entries that stopped at one, with a hint
// line beside any it has that names the entry and its item and says what
// was done before it and what was not; `completion` (may be empty) is the
// command that completes the run, on a line of its own. The failure of a
// first entry that may have been the only one is given back as it is, as
// is an interrupt.
Error withEntryHint(Error error, const RunTally& tally, std::optional<int> total, std::string_view printed,
                    std::string_view completion);

}  // namespace oxel
