#include "cli/delete.h"

#include <optional>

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
#include "instance/instance.h"

namespace oxel {
namespace {

// The CID as typed, with what could drive a terminal or break the line
// escaped: one line per CID, whatever the CID held.
std::string resultLine(const std::string& cid, const Json& outcome) {
  const bool contentDeleted = outcome["contentDeleted"].get<bool>();
  if (contentDeleted) return fmt::format("{}: content deleted (last claim released)\n", escapeControls(cid));
  return fmt::format("{}: claim released (content still served for other claimants)\n", escapeControls(cid));
}

// Sends the CID text as typed; what it gives back is the instance's answer.
JobResult deleteOne(InstanceCaller& caller, const std::string& cid, const JobRun& run) {
  // A delete that reached the instance may have released the claim even when
  // its answer got lost; sent again it would fail as if there had been none.
  auto answer = caller.call<DeleteResponse>(
      run.context, {kDeleteFile, RetryScope::Unsent}, run.reporter, run.firstToken,
      [&](const InstanceClient& instance, const std::string& token) -> Result<DeleteResponse> {
        auto called = instance.deleteFile(run.context, token, cid);
        if (!called) return fail(wrap("delete", called.error()));
        return called;
      });
  if (!answer) return fail(answer.error());
  return Json{{"contentDeleted", answer->contentDeleted}};
}

}  // namespace

Status cmdDelete(const CommandEnv& env, const std::vector<std::string>& args) {
  FlagSet flags = newFlagSet("oxel delete", env.err);
  flags.setGuide(deleteGuide());
  Config config;
  bool json = false;
  flags.boolFlag("json", json,
                 "print only JSON lines on standard output: one per CID, {\"cid\", \"contentDeleted\"} or {\"cid\", "
                 "\"error\"}, and a {\"summary\"} line last");
  Result<std::vector<std::string>> positional = parseInstanceCommand(env, flags, config, args);
  if (!positional) return silenceHelp(fail(positional.error()));
  if (positional->empty()) return fail(usageError("usage: oxel delete CID...", *positional));
  if (Status late = checkNoLateFlags(*positional, "CIDs"); !late) return late;
  const std::vector<std::string>& cids = *positional;
  InstanceCaller caller(env, config);
  JobSource source = [&](int number) -> Result<std::optional<Job>> {
    if (number > std::ssize(cids)) return std::nullopt;
    const std::string& cid = cids[static_cast<std::size_t>(number - 1)];
    return Job{kDeleteFile, cid, [&caller, &cid](const JobRun& run) { return deleteOne(caller, cid, run); }};
  };
  Context reading(&env.context);
  // Deletes run one at a time: the first failure must stop every later one.
  const RunSettings settings{.context = env.context,
                             .jobs = 1,
                             .reading = reading,
                             .clock = env.clock,
                             .reporter = env.reporter,
                             .tokens = &caller};
  // A claim is gone whatever happens to the report of it: a failed write
  // must not make a finished deletion look failed.
  ResultWriter results(env, {.json = json, .itemKey = "cid", .text = resultLine, .bestEffort = true});
  Status done = runInOrder(settings, source, [&results](const EntryOutcome& deleted) { return results.take(deleted); });
  const int total = static_cast<int>(cids.size());
  if (Status summarized = results.summarize(total, caller.retries()); !summarized && done) return summarized;
  if (done) return {};
  Error failure = withHint(std::move(done.error()), hintFactsOf(config));
  return fail(withEntryHint(std::move(failure), results.tally(), total, "result", ""));
}

}  // namespace oxel
