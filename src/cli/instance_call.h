#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "atproto/session.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/config.h"
#include "net/retry.h"

namespace oxel {

// What a batch adds to a call: the token minted ahead for its first try
// (else it is minted just before), and a count of its retries.
struct CallHooks {
  std::function<Result<std::string>()> firstToken{};
  std::function<void()> onRetry{};
};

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
// each later one minted just before it.
Status callInstance(const Context& context, PdsSession& session, const Config& config, std::FILE* err,
                    const InstanceCall& call, const std::function<Status(const std::string& token)>& send);

// A client for the instance with the token and the command's idle limit.
XrpcClient instanceClient(const Config& config, const std::string& token);

}  // namespace oxel
