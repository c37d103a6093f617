#include "cli/pin.h"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/io.h"
#include "base/json.h"
#include "base/quote.h"
#include "cli/flags.h"
#include "cli/help.h"
#include "cli/hints.h"
#include "cli/instance_caller.h"
#include "cli/pin_wait.h"
#include "cli/results.h"
#include "cli/runner.h"
#include "cli/upload_flags.h"
#include "instance/fileref.h"
#include "instance/instance.h"

namespace oxel {
namespace {

constexpr std::string_view kPinUsage = "usage: oxel pin [--jobs N] [--wait[=DURATION]] FILE|-...";
constexpr std::string_view kJsonHelp =
    "print only JSON lines on standard output: one per record, {\"cid\", \"status\"} or {\"cid\", \"error\"}, and a "
    "{\"summary\"} line last";
constexpr std::string_view kJobsHelp =
    "pin up to this many records at once (1 to 64); answers still come out in input order (env OXEL_JOBS)";
constexpr std::string_view kWaitHelp =
    "ask again, paced by the instance's nextAttemptIn, until every record is pinned or has failed, for up to 10m "
    "or as long as --wait=DURATION says (the limit goes after \"=\" only); then print each record's last status, "
    "count them by state on standard error, and fail if any is not pinned";
// Records named in the error of a wait that left some unpinned.
constexpr std::size_t kNamedUnpinned = 5;

// --wait: off, or the longest the command waits for its pins.
class WaitFlag : public FlagValue {
 public:
  Status set(std::string_view text) override {
    auto limit = parseDuration(text);
    if (!limit) return fail(limit.error());
    limit_ = std::chrono::ceil<std::chrono::milliseconds>(*limit);
    return {};
  }
  std::string text() const override { return limit_ ? formatDuration(*limit_) : ""; }
  const std::optional<std::chrono::milliseconds>& limit() const { return limit_; }

 private:
  std::optional<std::chrono::milliseconds> limit_;
};

// "--wait 10m" takes the limit for a file; the open error of a name that
// reads as a duration says where it belongs.
Error withWaitLimitHint(Error error, std::string_view name, bool waiting) {
  if (waiting && parseDuration(name)) {
    error.setHint(fmt::format("a limit for --wait goes after \"=\", as in --wait={}", name));
  }
  return error;
}

// The file references of every input, one JSON value after another, each
// input opened once the one before it has ended. Each value is checked
// here, before any request is made for it.
class References {
 public:
  References(const CommandEnv& env, const Context& reading, const std::vector<std::string>& inputs, bool waiting)
      : env_(env), reading_(reading), inputs_(inputs), waiting_(waiting) {}

  Result<std::optional<FileRef>> next(int number) {
    for (;;) {
      if (!reader_) {
        if (opened_ == inputs_.size()) return std::nullopt;
        auto input = openInput(inputs_[opened_], env_.stdinFd);
        if (!input) return fail(withWaitLimitHint(std::move(input.error()), inputs_[opened_], waiting_));
        input_.emplace(std::move(*input));
        reader_ = std::make_unique<JsonReader>(reading_, input_->fd(), kMaxInputValue);
        ++opened_;
        valuesOfInput_ = 0;
      }
      Result<Json> value = reader_->next();
      // An input ends cleanly after a value; an input without any is a mistake.
      if (!value && hasKind(value.error(), kEndOfInput) && valuesOfInput_ > 0) {
        reader_.reset();
        input_.reset();
        continue;
      }
      if (!value) return fail(wrap(prefix(number), value.error()));
      ++valuesOfInput_;
      return reference(*value, number);
    }
  }

 private:
  Result<std::optional<FileRef>> reference(const Json& value, int number) const {
    FileRef record;
    if (Status decoded = decodeJson(value, record); !decoded) return fail(wrap(prefix(number), decoded.error()));
    if (!value.is_object() || record.cid.link.empty()) {
      return fail(fmt::format("{}: not a file reference: it has no \"cid\"", prefix(number)));
    }
    // The instance pins file references only, whatever the input called itself.
    record.type = std::string(kFileRecordType);
    return record;
  }

  // Names the value being read: its number once there are several, and its
  // input once there are several of those.
  std::string prefix(int number) const {
    std::string text = "pin: reading dev.oxel.file reference";
    if (number > 1) text += fmt::format(" {}", number);
    if (inputs_.size() > 1) text += fmt::format(" (from {})", quote(inputs_[opened_ - 1]));
    return text;
  }

  const CommandEnv& env_;
  const Context& reading_;
  const std::vector<std::string>& inputs_;
  const bool waiting_;
  std::size_t opened_ = 0;
  std::optional<Input> input_;
  std::unique_ptr<JsonReader> reader_;
  int valuesOfInput_ = 0;
};

JobResult pinOne(InstanceCaller& caller, const FileRef& record, const JobRun& run) {
  // Pinning what is pinned already changes nothing, so any passing failure may be tried again.
  auto answer =
      caller.call<PinResponse>(run.context, {kPinFile, RetryScope::Repeatable}, run.reporter, run.firstToken,
                               [&](const InstanceClient& instance, const std::string& token) -> Result<PinResponse> {
                                 auto called = instance.pin(run.context, token, record);
                                 if (!called) return fail(wrap("pin", called.error()));
                                 return called;
                               });
  if (!answer) return fail(answer.error());
  return Json(toJson(*answer));
}

// What a waiting run needs of its records beyond the first answers: the
// records themselves, to ask about them again, and their latest statuses.
struct WaitedRecords {
  std::vector<FileRef> records;
  std::vector<PinWaitEntry> entries;
};

// A pin job's status, decoded afresh: members an answer leaves out are zero
// in it, not what the answer before said. A pin job always gives one.
Result<PinResponse> statusOf(const JobResult& result) {
  if (!result) return fail(result.error());
  PinResponse status;
  if (Status decoded = decodeJson(result->value_or(Json::object()), status); !decoded) return fail(decoded.error());
  return status;
}

// Every record's latest status, in input order, as a run without a wait
// prints its answers.
Status printStatuses(ResultWriter& results, const WaitedRecords& waited) {
  for (std::size_t i = 0; i < waited.entries.size(); ++i) {
    EntryOutcome last{static_cast<int>(i + 1), waited.records[i].cid.link, Json(toJson(waited.entries[i].status))};
    if (Status written = results.take(last); !written) return written;
  }
  return {};
}

// One round of asking again about the records at `indices`, side by side as
// --jobs allows, each with a token of its own; the index of a record whose
// ask failed is left in `failed`.
Status askAgain(const CommandEnv& env, InstanceCaller& caller, int jobs, WaitedRecords& waited,
                const std::vector<std::size_t>& indices, std::optional<std::size_t>& failed) {
  Context reading(&env.context);
  JobSource source = [&](int number) -> Result<std::optional<Job>> {
    if (static_cast<std::size_t>(number) > indices.size()) return std::nullopt;
    const FileRef& record = waited.records[indices[number - 1]];
    return Job{kPinFile, record.cid.link,
               [&caller, &record](const JobRun& run) { return pinOne(caller, record, run); }};
  };
  JobSink sink = [&](const EntryOutcome& answer) -> Status {
    const std::size_t index = indices[answer.number - 1];
    auto status = statusOf(answer.result);
    if (!status) {
      failed = index;
      return fail(std::move(status.error()));
    }
    waited.entries[index].status = std::move(*status);
    return {};
  };
  const RunSettings settings{.context = env.context,
                             .jobs = jobs,
                             .reading = reading,
                             .clock = env.clock,
                             .reporter = env.reporter,
                             .tokens = &caller};
  return runInOrder(settings, source, sink);
}

// "entry 2 (bafk2): queued, entry 3 (bafk3): failed": the records not
// pinned, the first few of them by name.
std::string unpinnedList(const WaitedRecords& waited) {
  std::string text;
  std::size_t named = 0;
  std::size_t unnamed = 0;
  for (std::size_t i = 0; i < waited.entries.size(); ++i) {
    const std::string& state = waited.entries[i].status.state;
    if (stageOf(state) == PinStage::Pinned) continue;
    if (named == kNamedUnpinned) {
      ++unnamed;
      continue;
    }
    text += fmt::format("{}entry {} ({}): {}", named == 0 ? "" : ", ", i + 1,
                        escapeControls(waited.records[i].cid.link), state.empty() ? "no state" : escapeControls(state));
    ++named;
  }
  if (unnamed > 0) text += fmt::format(", and {} more", unnamed);
  return text;
}

// The error of a wait that ended with records not pinned, or nothing.
Status unpinnedError(const WaitedRecords& waited, std::chrono::milliseconds limit) {
  bool unpinned = false;
  bool onTheirWay = false;
  for (const PinWaitEntry& entry : waited.entries) {
    const PinStage stage = stageOf(entry.status.state);
    unpinned = unpinned || stage != PinStage::Pinned;
    onTheirWay = onTheirWay || stage == PinStage::Pending;
  }
  if (!unpinned) return {};
  // The count by state is on the line before; this one names the records.
  Error error(fmt::format("pin: not pinned: {}", unpinnedList(waited)));
  error.setHint(onTheirWay ? fmt::format("the instance had not finished within the wait's limit of {}; a longer "
                                         "--wait=DURATION asks again for longer",
                                         formatDuration(limit))
                           : "the instance gave up on these; each status's lastError says why");
  return fail(std::move(error));
}

// The failure of an ask after the first, with a hint line that names its
// record and says what the printed statuses are.
Error withAskAgainHint(Error error, const WaitedRecords& waited, std::optional<std::size_t> failed) {
  if (!failed || hasKind(error, kCanceled)) return error;
  std::string hint = findHint(error);
  hint += fmt::format("{}entry {} ({}) could not be asked again; the statuses printed are the last the instance gave",
                      hint.empty() ? "" : "\n", *failed + 1, escapeControls(waited.records[*failed].cid.link));
  std::string text = error.text();
  Error hinted(std::move(text), std::move(error));
  hinted.setHint(std::move(hint));
  return hinted;
}

// After the first answers: waits, prints every record's last status and the
// count by state, and fails for a wait that failed or left records unpinned.
Status waitAndReport(const CommandEnv& env, InstanceCaller& caller, int jobs, ResultWriter& results,
                     WaitedRecords& waited, Clock::TimePoint deadline, std::chrono::milliseconds limit) {
  std::optional<std::size_t> failed;
  Status waitedOut = waitForPins(
      env.clock, env.context, deadline, waited.entries,
      [&](const std::vector<std::size_t>& indices) { return askAgain(env, caller, jobs, waited, indices, failed); });
  if (Status printed = printStatuses(results, waited); !printed) return printed;
  if (Status summarized = results.summarize(std::nullopt, caller.retries()); !summarized) return summarized;
  // Like any diagnostic: one that cannot be written changes nothing about the run.
  static_cast<void>(writeAll(env.err, fmt::format("oxel: pin: {}\n", pinSummary(waited.entries))));
  if (!waitedOut) {
    Error failure = withHint(std::move(waitedOut.error()), hintFactsOf(caller.config()));
    return fail(withAskAgainHint(std::move(failure), waited, failed));
  }
  return unpinnedError(waited, limit);
}

}  // namespace

Status cmdPin(const CommandEnv& env, const std::vector<std::string>& args) {
  const Clock::TimePoint started = env.clock.now();
  FlagSet flags = newFlagSet("oxel pin", env.err);
  flags.setGuide(pinGuide());
  Config config;
  JobsFlag jobsFlag(env.environment);
  bool json = false;
  WaitFlag waitFlag;
  flags.valueFlag("jobs", jobsFlag, std::string(kJobsHelp));
  flags.boolFlag("json", json, std::string(kJsonHelp));
  flags.optionalValueFlag("wait", waitFlag, formatDuration(kDefaultPinWait), std::string(kWaitHelp));
  Result<std::vector<std::string>> positional = parseInstanceCommand(env, flags, config, args);
  if (!positional) return silenceHelp(fail(positional.error()));
  if (positional->empty()) return fail(usageError(std::string(kPinUsage), *positional));
  if (Status late = checkNoLateFlags(*positional, "inputs"); !late) return late;
  auto jobs = jobsFlag.jobs();
  if (!jobs) return fail(jobs.error());
  const std::optional<std::chrono::milliseconds>& wait = waitFlag.limit();
  Context reading(&env.context);
  References references(env, reading, *positional, wait.has_value());
  InstanceCaller caller(env, config, WarmUp::WhileLoggingIn);
  WaitedRecords waited;
  JobSource source = [&](int number) -> Result<std::optional<Job>> {
    auto record = references.next(number);
    if (!record) return fail(record.error());
    if (!record->has_value()) return std::nullopt;
    if (wait) waited.records.push_back(**record);
    std::string cid = (*record)->cid.link;
    return Job{kPinFile, std::move(cid),
               [&caller, record = std::move(**record)](const JobRun& run) { return pinOne(caller, record, run); }};
  };
  const RunSettings settings{.context = env.context,
                             .jobs = *jobs,
                             .reading = reading,
                             .clock = env.clock,
                             .reporter = env.reporter,
                             .tokens = &caller};
  ResultWriter results(
      env, {.json = json, .itemKey = "cid", .resultKey = "status", .text = [](const std::string&, const Json& status) {
              return encodeJson(status, JsonLayout::Indented) + "\n";
            }});
  // A waiting run prints its statuses once the wait is over; its first
  // answers are held until then, or until one of them fails.
  JobSink sink = [&](const EntryOutcome& pinned) -> Status {
    if (!wait) return results.take(pinned);
    auto status = statusOf(pinned.result);
    if (!status) return fail(std::move(status.error()));
    waited.entries.push_back({.status = std::move(*status)});
    return {};
  };
  Status done = runInOrder(settings, source, sink);
  if (done && wait) return waitAndReport(env, caller, *jobs, results, waited, started + *wait, *wait);
  if (!done && wait) {
    if (Status printed = printStatuses(results, waited); !printed) return printed;
    // Counted as the run's own failure at its entry, as without a wait.
    const std::size_t failed = waited.entries.size();
    static_cast<void>(
        results.take({static_cast<int>(failed + 1),
                      failed < waited.records.size() ? waited.records[failed].cid.link : "", fail(done.error())}));
  }
  if (Status summarized = results.summarize(std::nullopt, caller.retries()); !summarized && done) return summarized;
  if (done) return {};
  Error failure = withHint(std::move(done.error()), hintFactsOf(config));
  return fail(withEntryHint(std::move(failure), results.tally(), std::nullopt, "status", ""));
}

}  // namespace oxel
