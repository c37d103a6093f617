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
class InstanceCaller : public TokenSource {
 public:
  InstanceCaller(const CommandEnv& env, const Config& config);
  ~InstanceCaller() override;
  InstanceCaller(const InstanceCaller&) = delete;
  InstanceCaller& operator=(const InstanceCaller&) = delete;

  // Logs in as the settings' user, once: every later call gets the first
  // one's outcome. A user text that is no handle or DID is named as the
  // flag's value, before any request.
  Status logIn();

  // A run's tokens: its start is the login.
  Status start() override { return logIn(); }
  // A service-auth token for `method`, logging in first if need be.
  Result<std::string> mint(const Context& context, std::string_view method) override;

  // Calls `send` with a token for the call's method: on the first try the
  // one `firstToken` gives (minted ahead), if any, on every later one a
  // token minted just before it. After a passing failure of the mint or the
  // call, both are done again while the retries last; each retry is
  // reported to `reporter` and counted. The value is that of the try that
  // succeeded.
  template <class T>
  Result<T> call(const Context& context, const CallSpec& spec, Reporter& reporter,
                 const std::function<Result<std::string>()>& firstToken,
                 const std::function<Result<T>(const InstanceClient& instance, const std::string& token)>& send) {
    bool first = true;
    const RetryWaits waits = retryWaitsOf(env_);
    return withRetries(context, config_.network.retries, waits, {reporter, spec.prefix},
                       [&](Attempt& attempt) -> Result<T> {
                         if (!first) ++retries_;
                         // Minting asks the PDS for nothing it would do twice, whatever the call.
                         attempt.calling(kGetServiceAuth, RetryScope::Repeatable);
                         auto token = first && firstToken ? firstToken() : mint(context, spec.method);
                         first = false;
                         if (!token) return std::unexpected(std::move(token.error()));
                         attempt.calling(spec.method, spec.scope);
                         return send(instance_, *token);
                       });
  }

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
};

}  // namespace oxel
