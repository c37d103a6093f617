/*
 * Joins the command settings to the PDS session and the instance: logIn checks the user before any
 * login, and callInstance pairs each try of a call with a fresh token inside one retry loop.
 */
#include "cli/instance_call.h"

#include "atproto/syntax.h"

namespace oxel {

Result<std::unique_ptr<PdsSession>> logIn(const CommandEnv& env, const Config& config, Reporter& reporter) {
  if (auto user = parseAtIdentifier(config.user); !user) {
    return fail(Error("--user " + userSyntaxError(config.user, user.error()).text(), kInvalidIdentifier, user.error()));
  }
  return login(env.context, env.directory, config.user, config.password, reporter, config.network);
}

Status callInstance(const Context& context, PdsSession& session, const Config& config, Reporter& reporter,
                    const InstanceCall& call, const std::function<Status(const std::string& token)>& send) {
  bool first = true;
  return withRetries(context, config.network.retries, {reporter, call.prefix}, [&](Attempt& attempt) -> Status {
    // Counted when a further try really begins, not when the one before it fails.
    if (!first && call.hooks.onRetry) call.hooks.onRetry();
    // Minting asks the PDS for nothing it would do twice, whatever the call.
    attempt.calling(kGetServiceAuth, RetryScope::Repeatable);
    auto token = first && call.hooks.firstToken ? call.hooks.firstToken()
                                                : mintFromSession(context, session, config.aud, call.nsid);
    // Cleared before the token is checked, so a failed firstToken is not asked again and the next
    // try mints its own.
    first = false;
    if (!token) return fail(token.error());
    // From here a failure is judged by the call's own scope, no longer by the minting's.
    attempt.calling(call.nsid, call.scope);
    return send(*token);
  });
}

InstanceClient instanceOf(const Config& config) {
  return InstanceClient(config.server, config.network.idleTimeout);
}

}  // namespace oxel
