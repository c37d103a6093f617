#include "cli/instance_call.h"

#include "instance/instance_client.h"

namespace oxel {

Status callInstance(const Context& context, PdsSession& session, const Config& config, std::FILE* err,
                    const InstanceCall& call, const std::function<Status(const std::string& token)>& send) {
  return withRetries(context, config.network.retries, {err, call.prefix}, [&](Attempt& attempt) -> Status {
    // Minting asks the PDS for nothing it would do twice, whatever the call.
    attempt.calling(kGetServiceAuth, RetryScope::Repeatable);
    auto token = mintFromSession(context, session, config.aud, call.nsid);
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
