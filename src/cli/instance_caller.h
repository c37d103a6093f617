#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "atproto/session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/reporter.h"
#include "cli/command.h"
#include "cli/config.h"
#include "cli/request_budget.h"
#include "cli/runner.h"
#include "instance/instance_client.h"
#include "net/retry.h"

namespace oxel {

// The waits of a command's retries: on its clock, with a random jitter.
RetryWaits retryWaitsOf(const CommandEnv& env);

// How one instance call is made: its method, which of its own failures may
// be tried again, and what begins its retry warnings ("upload: a.txt"; may
// be empty).
struct CallSpec {
  std::string_view method;
  RetryScope scope;
  std::string prefix{};
};

// A command's one way to the instance: the session with the user's PDS
// (logged in once, when first needed), the instance client, the audience of
// the tokens, the retry policy. Shared by every job of a run: each may call
// from a thread of its own.
// Whether `failure` is a refusal for a rate limit that says it opens again
// later than `longerThan` from now (a 429, or with `longerThan` a 503 too);
// if so, the budget learns it and the call may be made again once it has.
// A refusal whose limit opens later than the command waits is given back
// with a hint that says so.
Result<bool> waitsForRateLimit(RequestBudget& budget, const Error& failure, std::chrono::seconds longerThan);

// Whether a run opens its connection to the instance while it logs in
// (InstanceClient::warmUp): worth it wherever the calls reuse connections,
// and never for calls that each take a fresh one (a delete) or for a run
// that must send the instance nothing (a dry run).
enum class WarmUp { WhileLoggingIn, Never };

class InstanceCaller : public TokenSource {
 public:
  InstanceCaller(const CommandEnv& env, const Config& config, WarmUp warmUp = WarmUp::Never);
  ~InstanceCaller() override;
  InstanceCaller(const InstanceCaller&) = delete;
  InstanceCaller& operator=(const InstanceCaller&) = delete;

  // Logs in as the settings' user, once: every later call gets the first
  // one's outcome. A user text that is no handle or DID is named as the
  // flag's value, before any request.
  Status logIn();

  // A run's tokens: its start is the login, with the instance's connection
  // warmed up beside it if asked for.
  Status start() override;
  // A service-auth token for `method`, logging in first if need be.
  Result<std::string> mint(const Context& context, std::string_view method) override;

  // Calls `send` with a token for the call's method: on the first try the
  // one `firstToken` gives (minted ahead), if any, on every later one a
  // token minted just before it. After a passing failure of the mint or the
  // call, both are done again while the retries last; each retry is
  // reported to `reporter` and counted. The value is that of the try that
  // succeeded.
  //
  // A call the instance refuses for a longer wait than a retry ever waits
  // (a 429 or a 503 with a reset or Retry-After past kLongestRequestedWait),
  // and a token the PDS refuses for its rate limit, are tried again once the
  // limit has opened, with a token of their own: a wait of --max-wait at
  // most, which counts as no retry.
  template <class T>
  Result<T> call(const Context& context, const CallSpec& spec, Reporter& reporter,
                 const std::function<Result<std::string>()>& firstToken,
                 const std::function<Result<T>(const InstanceClient& instance, const std::string& token)>& send) {
    bool first = true;
    const RetryWaits waits = retryWaitsOf(env_);
    return withRetries(context, config_.network.retries, waits, {reporter, spec.prefix},
                       [&](Attempt& attempt) -> Result<T> {
                         if (!first) ++retries_;
                         for (;;) {
                           if (Status room = instanceBudget_.reserve(context); !room)
                             return std::unexpected(std::move(room.error()));
                           // Minting asks the PDS for nothing it would do twice, whatever the call.
                           attempt.calling(kGetServiceAuth, RetryScope::Repeatable);
                           auto token = first && firstToken ? firstToken() : mint(context, spec.method);
                           first = false;
                           if (!token) {
                             instanceBudget_.settle();
                             return std::unexpected(std::move(token.error()));
                           }
                           attempt.calling(spec.method, spec.scope);
                           Result<T> result = send(instance_, *token);
                           instanceBudget_.settle();
                           if (result) return result;
                           // A shorter wait the instance asks for is an ordinary retry's.
                           auto limited = waitsForRateLimit(instanceBudget_, result.error(), kLongestRequestedWait);
                           if (!limited) return std::unexpected(std::move(limited.error()));
                           if (!*limited) return result;
                         }
                       });
  }

  // Where the waits for a rate limit are told (the command's reporter until
  // then), for a batch that shows them on its progress line.
  void reportWaitsTo(Reporter& reporter);

  const Config& config() const { return config_; }
  const Clock& clock() const { return env_.clock; }
  // Whether a login has succeeded.
  bool loggedIn() {
    std::lock_guard lock(loginMutex_);
    return session_ != nullptr;
  }
  // Retries made so far, by every call.
  int retries() const { return retries_.load(); }

 private:
  const CommandEnv& env_;
  const Config& config_;
  const InstanceClient instance_;
  std::mutex loginMutex_;  // one login at a time, and only one
  std::optional<Status> login_;
  std::unique_ptr<PdsSession> session_;
  std::atomic<int> retries_{0};
  RequestBudget pdsBudget_;
  RequestBudget instanceBudget_;
  WarmUp warmUp_;
  // Ended, if still on its way, before anything it may reach for.
  std::unique_ptr<BackgroundRequest> warmingUp_;
};

}  // namespace oxel
