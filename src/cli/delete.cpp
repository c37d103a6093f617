#include "cli/delete.h"

#include <fmt/format.h>

#include "atproto/session.h"
#include "base/io.h"
#include "base/json.h"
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

}  // namespace

Status cmdDelete(const CommandEnv& env, const std::vector<std::string>& args) {
  FlagSet flags = newFlagSet("oxel delete", env.err);
  flags.setGuide(deleteGuide());
  Config config;
  Result<std::vector<std::string>> positional = parseInstanceCommand(env, flags, config, args);
  if (!positional) return silenceHelp(fail(positional.error()));
  if (positional->size() != 1) return fail(usageError("usage: oxel delete CID", *positional));
  return withHint(runDelete(env, config, positional->front()), hintFactsOf(config));
}

Status runDelete(const CommandEnv& env, const Config& config, std::string_view cid) {
  StreamReporter reporter(env.err);
  auto session = logIn(env, config, reporter);
  if (!session) return fail(session.error());
  DeleteResponse answer;
  // A delete that reached the instance may have released the claim even when
  // its answer got lost; sent again it would fail as if there had been none.
  const InstanceCall call{kDeleteFile, RetryScope::Unsent, ""};
  Status deleted = callInstance(env.context, **session, config, reporter, call, [&](const std::string& token) {
    auto called = instanceOf(config).deleteFile(env.context, token, cid);
    if (!called) return Status(fail(wrap("delete", called.error())));
    answer = *called;
    return Status();
  });
  if (!deleted) return fail(deleted.error());
  // The claim is gone whatever happens to the report of it; a failed write
  // must not make a finished deletion look failed.
  static_cast<void>(writeAll(env.out, resultLine(cid, answer.contentDeleted)));
  return {};
}

}  // namespace oxel
