#include "cli/instance_caller.h"

#include "atproto/syntax.h"

namespace oxel {

RetryWaits retryWaitsOf(const CommandEnv& env) {
  return {env.clock, randomJitter};
}

InstanceCaller::InstanceCaller(const CommandEnv& env, const Config& config)
    : env_(env), config_(config), instance_(config.server, config.network.idleTimeout, env.http) {}

InstanceCaller::~InstanceCaller() = default;

Status InstanceCaller::logIn() {
  std::lock_guard lock(loginMutex_);
  if (login_) return *login_;
  if (auto user = parseAtIdentifier(config_.user); !user) {
    login_ = fail(Error("--user " + userSyntaxError(config_.user, user.error()).text(), ErrorCode::InvalidIdentifier,
                        user.error()));
    return *login_;
  }
  auto session = login(env_.context, env_.directory, env_.http, retryWaitsOf(env_), config_.user, config_.password,
                       env_.reporter, config_.network);
  if (session) {
    session_ = std::move(*session);
    login_ = Status();
  } else {
    login_ = fail(session.error());
  }
  return *login_;
}

Result<std::string> InstanceCaller::mint(const Context& context, std::string_view method) {
  if (Status in = logIn(); !in) return fail(in.error());
  return mintFromSession(context, *session_, config_.aud, method);
}

}  // namespace oxel
