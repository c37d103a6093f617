#include "cli/pin.h"

#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/io.h"
#include "base/json.h"
#include "base/quote.h"
#include "cli/flags.h"
#include "cli/help.h"
#include "cli/hints.h"
#include "cli/instance_caller.h"
#include "cli/results.h"
#include "cli/runner.h"
#include "cli/upload_flags.h"
#include "instance/fileref.h"
#include "instance/instance.h"

namespace oxel {
namespace {

constexpr std::string_view kPinUsage = "usage: oxel pin [--jobs N] FILE|-...";
constexpr std::string_view kJsonHelp =
    "print only JSON lines on standard output: one per record, {\"cid\", \"status\"} or {\"cid\", \"error\"}, and a "
    "{\"summary\"} line last";
constexpr std::string_view kJobsHelp =
    "pin up to this many records at once (1 to 64); answers still come out in input order (env OXEL_JOBS)";

// The file references of every input, one JSON value after another, each
// input opened once the one before it has ended. Each value is checked
// here, before any request is made for it.
class References {
 public:
  References(const CommandEnv& env, const Context& reading, const std::vector<std::string>& inputs)
      : env_(env), reading_(reading), inputs_(inputs) {}

  Result<std::optional<FileRef>> next(int number) {
    for (;;) {
      if (!reader_) {
        if (opened_ == inputs_.size()) return std::nullopt;
        auto input = openInput(inputs_[opened_], env_.stdinFd);
        if (!input) return fail(input.error());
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

}  // namespace

Status cmdPin(const CommandEnv& env, const std::vector<std::string>& args) {
  FlagSet flags = newFlagSet("oxel pin", env.err);
  flags.setGuide(pinGuide());
  Config config;
  JobsFlag jobsFlag(env.environment);
  bool json = false;
  flags.valueFlag("jobs", jobsFlag, std::string(kJobsHelp));
  flags.boolFlag("json", json, std::string(kJsonHelp));
  Result<std::vector<std::string>> positional = parseInstanceCommand(env, flags, config, args);
  if (!positional) return silenceHelp(fail(positional.error()));
  if (positional->empty()) return fail(usageError(std::string(kPinUsage), *positional));
  if (Status late = checkNoLateFlags(*positional, "inputs"); !late) return late;
  auto jobs = jobsFlag.jobs();
  if (!jobs) return fail(jobs.error());
  Context reading(&env.context);
  References references(env, reading, *positional);
  InstanceCaller caller(env, config);
  JobSource source = [&](int number) -> Result<std::optional<Job>> {
    auto record = references.next(number);
    if (!record) return fail(record.error());
    if (!record->has_value()) return std::nullopt;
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
  Status done = runInOrder(settings, source, [&results](const EntryOutcome& pinned) { return results.take(pinned); });
  if (Status summarized = results.summarize(std::nullopt, caller.retries()); !summarized && done) return summarized;
  if (done) return {};
  Error failure = withHint(std::move(done.error()), hintFactsOf(config));
  return fail(withEntryHint(std::move(failure), results.tally(), std::nullopt, "status", ""));
}

}  // namespace oxel
