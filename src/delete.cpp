#include "delete.h"

#include <fmt/format.h>

#include "flags.h"
#include "instance.h"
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
  if (Status finished = config.finish(err); !finished) return finished;
  if (positional->size() != 1) return fail("usage: oxel delete CID");
  return runDelete(context, directory, config, positional->front(), out, err);
}

Status runDelete(const Context& context, IdentityDirectory& directory, const Config& config, std::string_view cid,
                 std::FILE* out, std::FILE* err) {
  Result<std::string> token =
      mintServiceAuthToken(context, directory, config.User, config.Password, config.Aud, kDeleteFile, err);
  if (!token) return fail(token.error());
  XrpcClient client = newOxelClient(config.Server, *token);
  deleteResponse answer;
  if (Status called = client.procedure(context, kDeleteFile, toJson(deleteRequest{std::string(cid)}), answer);
      !called) {
    return fail(wrap("delete", called.error()));
  }
  // The claim is gone whatever happens to the report of it; a failed write
  // must not make a finished deletion look failed.
  static_cast<void>(writeAll(out, resultLine(cid, answer.ContentDeleted)));
  return {};
}

}  // namespace oxel
