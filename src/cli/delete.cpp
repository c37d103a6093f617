#include "cli/delete.h"

#include <optional>

#include <fmt/format.h>

#include "atproto/session.h"
#include "base/io.h"
#include "base/json.h"
#include "cli/batch_run.h"
#include "cli/flags.h"
#include "cli/help.h"
#include "cli/hints.h"
#include "cli/instance_call.h"
#include "cli/report.h"
#include "instance/instance.h"

namespace oxel {
namespace {

std::string resultLine(std::string_view cid, bool contentDeleted) {
  if (contentDeleted) return fmt::format("{}: content deleted (last claim released)\n", cid);
  return fmt::format("{}: claim released (content still served for other claimants)\n", cid);
}

// Sends the CID text as typed; the result line is what it gives back.
Result<std::string> deleteOne(const Config& config, const std::string& cid, const EntryRun& run) {
  DeleteResponse answer;
  // A delete that reached the instance may have released the claim even when
  // its answer got lost; sent again it would fail as if there had been none.
  const InstanceCall call{kDeleteFile, RetryScope::Unsent, "", run.hooks};
  StreamReporter reporter(run.err);
  Status deleted = callInstance(run.context, run.session, config, reporter, call, [&](const std::string& token) {
    auto called = instanceOf(config).deleteFile(run.context, token, cid);
    if (!called) return Status(fail(wrap("delete", called.error())));
    answer = *called;
    return Status();
  });
  if (!deleted) return fail(deleted.error());
  return resultLine(cid, answer.contentDeleted);
}

}  // namespace

Status cmdDelete(const CommandEnv& env, const std::vector<std::string>& args) {
  FlagSet flags = newFlagSet("oxel delete", env.err);
  flags.setGuide(deleteGuide());
  Config config;
  Result<std::vector<std::string>> positional = parseInstanceCommand(env, flags, config, args);
  if (!positional) return silenceHelp(fail(positional.error()));
  if (positional->empty()) return fail(usageError("usage: oxel delete CID...", *positional));
  if (Status late = checkNoLateFlags(*positional, "CIDs"); !late) return late;
  const std::vector<std::string>& cids = *positional;
  BatchSource source = [&](int number) -> Result<std::optional<BatchTask>> {
    if (number > std::ssize(cids)) return std::nullopt;
    return BatchTask([&config, &cid = cids[static_cast<std::size_t>(number - 1)]](const EntryRun& run) {
      return deleteOne(config, cid, run);
    });
  };
  Context reading(&env.context);
  if (Status s = reading.usable(); !s) return s;
  // Deletes run one at a time: the first failure must stop every later one.
  BatchSettings settings{env, config, kDeleteFile, ProgressStyle{}, 1, reading, std::nullopt};
  // A claim is gone whatever happens to the report of it; a failed write must
  // not make a finished deletion look failed.
  settings.textBestEffort = true;
  return withHint(runBatch(settings, source), hintFactsOf(config));
}

}  // namespace oxel
