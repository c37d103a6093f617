#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"
#include "cli/config.h"
#include "cli/instance_call.h"
#include "cli/token_ahead.h"
#include "net/http.h"
#include "term/progress.h"

namespace oxel {

class PdsSession;

// Entries of one batch in flight at once, as --jobs and OXEL_JOBS allow.
inline constexpr int kMaxJobs = 64;

// What one entry of a batch runs with: the command it is part of, the batch's session, where its
// warnings go, how its body is counted into the batch's progress line, and
// the token minted ahead for its first try and the count of retries.
struct EntryRun {
  const CommandEnv& env;
  int number;
  // The entry's own: cancelled with the command, or at once when an earlier
  // entry has failed for good.
  const Context& context;
  PdsSession& session;
  std::FILE* err;
  BodyProgress onBodySent;
  CallHooks hooks;
};

// One entry's work: its call to the instance, and the text it puts on
// standard output once every entry before it is done; nothing for an entry
// it left out (counted as skipped).
using BatchTask = std::function<Result<std::optional<std::string>>(const EntryRun& run)>;

// Hands out a batch's entries in order: the task of entry `number`, nothing
// after the last, or the error of reading it, which ends the batch there.
// It may block, on the context given to the batch as `reading`.
using BatchSource = std::function<Result<std::optional<BatchTask>>(int number)>;

struct BatchSettings {
  const CommandEnv& env;
  const Config& config;
  std::string_view nsid;  // the method every entry's token is for
  ProgressStyle progress;
  int jobs = 1;
  // The context the source reads with: cancelled once the batch wants no
  // more entries, so that a read waiting for a slow producer ends then.
  const Context& reading;
  // What the batch will send, when known before it starts; it makes the
  // progress line show how far along the batch is.
  std::optional<BatchTotals> totals;
  // The entries' work is done before their text is written (a delete), so a
  // text that cannot be written does not fail the batch.
  bool textBestEffort = false;
  // Log in before the first entry is read, while a producer may still be
  // writing it; else once it has been read, so that input refused before its
  // request costs no request at all.
  bool loginFirst = false;
  std::chrono::milliseconds tokenUseBy = kTokenUseBy;
  // For a batch that may leave entries out: says at the end how many it
  // did; the summary line counts them too.
  std::function<Status(int skipped)> reportSkipped{};
};

// Logs in once (see loginFirst), then runs the entries as they
// come, up to `jobs` of them at once; the token of each is minted while the
// ones before it still run. Their texts go to standard output in entry order,
// each as soon as it and every entry before it are done. Stops at the first
// entry that fails, in entry order: no further entry starts, later ones
// already running stop at once (in flight or waiting to try again), earlier
// ones finish, their texts are written, and the failed entry's error is the
// result. A source that fails to read an entry hands out none after it. At a
// terminal one progress line shows the whole batch and one summary line
// follows its end.
Status runBatch(const BatchSettings& settings, const BatchSource& source);

}  // namespace oxel
