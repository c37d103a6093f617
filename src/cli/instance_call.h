#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "atproto/session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/report.h"
#include "cli/command.h"
#include "cli/config.h"
#include "instance/instance_client.h"
#include "net/retry.h"

namespace oxel {

// What a batch adds to a call: the token minted ahead for its first try
// (else it is minted just before), and a count of its retries.
struct CallHooks {
  std::function<Result<std::string>()> firstToken{};
  std::function<void()> onRetry{};
};

// The waits of a command's retries: on its clock, with a random jitter.
RetryWaits retryWaitsOf(const CommandEnv& env);

// Logs in to the PDS of the settings' user, who is checked first, so that a
// user text that is no handle or DID is named as the flag's value.
Result<std::unique_ptr<PdsSession>> logIn(const CommandEnv& env, const Config& config, Reporter& reporter);

// One call to the instance as the commands make it.
struct InstanceCall {
  std::string_view nsid;
  RetryScope scope;    // which of the call's own failures may be tried again
  std::string prefix;  // begins its warnings, as "upload: a.txt"; may be empty
  CallHooks hooks{};
};

// Mints a service-auth token for the call's method and hands it to `send`,
// which makes the call. After a passing failure of either step, the whole
// is done again while the command's retries last, so every try carries a
// token of its own: the first the one minted ahead, if the call has one,
// each later one minted just before it. Retries are reported to `reporter`.
Status callInstance(const CommandEnv& env, const Context& context, PdsSession& session, const Config& config,
                    Reporter& reporter, const InstanceCall& call,
                    const std::function<Status(const std::string& token)>& send);

// The instance the settings name, with their idle limit, reached through the
// command's HTTP client.
InstanceClient instanceOf(const CommandEnv& env, const Config& config);

}  // namespace oxel
