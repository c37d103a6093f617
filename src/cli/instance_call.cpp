#include "cli/instance_call.h"

#include "instance/instance_client.h"

namespace oxel {

Status callInstance(const Context& context, PdsSession& session, const Config& config, std::FILE* err,
                    const InstanceCall& call, const std::function<Status(const std::string& token)>& send) {
  bool first = true;
  return withRetries(context, config.network.retries, {err, call.prefix}, [&](Attempt& attempt) -> Status {
    if (!first && call.hooks.onRetry) call.hooks.onRetry();
    // Minting asks the PDS for nothing it would do twice, whatever the call.
    attempt.calling(kGetServiceAuth, RetryScope::Repeatable);
    auto token = first && call.hooks.firstToken ? call.hooks.firstToken()
                                                : mintFromSession(context, session, config.aud, call.nsid);
    first = false;
    if (!token) return fail(token.error());
    attempt.calling(call.nsid, call.scope);
    return send(*token);
  });
}

XrpcClient instanceClient(const Config& config, const std::string& token) {
  XrpcClient client = newOxelClient(config.server, token);
  client.setIdleTimeout(config.network.idleTimeout);
  return client;
}

}  // namespace oxel
