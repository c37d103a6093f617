#include "delete.h"

#include <fmt/format.h>

#include "flags.h"
#include "instance.h"
#include "instance_call.h"
#include "io.h"
#include "json.h"
#include "session.h"
#include "xrpc.h"

namespace oxel {
namespace {

std::string resultLine(std::string_view cid, bool contentDeleted) {
  if (contentDeleted) return fmt::format("{}: content deleted (last claim released)\n", cid);
  return fmt::format("{}: claim released (content still served for other claimants)\n", cid);
}

}  // namespace

Status cmdDelete(const Context& context, const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                 IdentityDirectory& directory) {
  FlagSet flags = newFlagSet("oxel delete", err);
  Config config;
  registerCommonFlags(flags, config);
  Result<std::vector<std::string>> positional = flags.parse(args);
  if (!positional) return silenceHelp(fail(positional.error()));
  if (Status finished = config.finish(); !finished) return finished;
  if (positional->size() != 1) return fail("usage: oxel delete CID");
  return runDelete(context, directory, config, positional->front(), out, err);
}

Status runDelete(const Context& context, IdentityDirectory& directory, const Config& config, std::string_view cid,
                 std::FILE* out, std::FILE* err) {
  auto session = login(context, directory, config.User, config.Password, err, config.Network);
  if (!session) return fail(session.error());
  const Json request = toJson(deleteRequest{std::string(cid)});
  deleteResponse answer;
  // A delete that reached the instance may have released the claim even when
  // its answer got lost; sent again it would fail as if there had been none.
  const InstanceCall call{kDeleteFile, RetryScope::Unsent, ""};
  Status deleted = callInstance(context, **session, config, err, call, [&](const std::string& token) {
    Status called = instanceClient(config, token).procedure(context, kDeleteFile, request, answer);
    return called ? called : fail(wrap("delete", called.error()));
  });
  if (!deleted) return fail(deleted.error());
  // The claim is gone whatever happens to the report of it; a failed write
  // must not make a finished deletion look failed.
  static_cast<void>(writeAll(out, resultLine(cid, answer.ContentDeleted)));
  return {};
}

}  // namespace oxel
