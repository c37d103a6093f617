/*
 * Gets a command its tokens for the instance: one login to the PDS, then a token minted from that
 * session for each request. Both start and mint go through logIn, whose first outcome is kept for
 * all threads. Each mint passes through the PDS budget, and waitsForRateLimit decides whether a
 * refused one goes round again or its error goes back to the caller.
 */
#include "cli/instance_caller.h"

#include "atproto/syntax.h"
#include "net/xrpc_error.h"

namespace oxel {

RetryWaits retryWaitsOf(const CommandEnv& env) {
  return {env.clock, randomJitter};
}

Result<bool> waitsForRateLimit(RequestBudget& budget, const Error& failure, std::chrono::seconds longerThan) {
  const XrpcError* answer = findDetail<XrpcError>(failure);
  // The comparison is strict: with a longerThan of 0, as mint passes, a retryAfter of 1s goes on
  // to the status check, while one of 0s returns false and ends mint's loop.
  if (answer == nullptr || !answer->retryAfter || *answer->retryAfter <= longerThan) return false;
  const bool limited = answer->status == 429 || (answer->status == 503 && longerThan > std::chrono::seconds(0));
  if (!limited) return false;
  if (Status waitable = budget.refused(*answer->retryAfter, answer->rateLimit); !waitable) {
    // The server's own refusal stays what the user reads; the hint says why it was not waited out.
    Error refused(failure.text(), kRateLimitWaitRefused, failure);
    refused.setHint(waitable.error().text() + "; " + waitable.error().hint());
    return fail(std::move(refused));
  }
  return true;
}

InstanceCaller::InstanceCaller(const CommandEnv& env, const Config& config, WarmUp warmUp)
    : env_(env),
      config_(config),
      instance_(config.server, config.network.idleTimeout, env.http),
      pdsBudget_("the PDS", env.clock, config.network.maxWait),
      instanceBudget_("the instance", env.clock, config.network.maxWait),
      warmUp_(warmUp) {
  reportWaitsTo(env.reporter);
}

void InstanceCaller::reportWaitsTo(Reporter& reporter) {
  pdsBudget_.reportTo(reporter);
  instanceBudget_.reportTo(reporter);
}

InstanceCaller::~InstanceCaller() = default;

Status InstanceCaller::start() {
  // Begun before the login so that the two overlap; the null check keeps a second start from
  // opening another.
  if (warmUp_ == WarmUp::WhileLoggingIn && warmingUp_ == nullptr) warmingUp_ = instance_.warmUp(env_.context);
  return logIn();
}

Status InstanceCaller::logIn() {
  // Held through the whole login, so threads that arrive meanwhile block here and then read
  // login_. A failure is stored too and is not tried again.
  std::lock_guard lock(loginMutex_);
  if (login_) return *login_;
  if (auto user = parseAtIdentifier(config_.user); !user) {
    login_ =
        fail(Error("--user " + userSyntaxError(config_.user, user.error()).text(), kInvalidIdentifier, user.error()));
    return *login_;
  }
  auto session = login(env_.context, env_.directory, env_.http, retryWaitsOf(env_), config_.user, config_.password,
                       env_.reporter, config_.network);
  if (session) {
    session_ = std::move(*session);
    // Every answer of the PDS to the session's calls states what is left of its budget.
    session_->client().watchRateLimits([this](const RateLimit& limit) { pdsBudget_.observe(limit); });
    login_ = Status();
  } else {
    login_ = fail(session.error());
  }
  return *login_;
}

Result<std::string> InstanceCaller::mint(const Context& context, std::string_view method) {
  if (Status in = logIn(); !in) return fail(in.error());
  for (;;) {
    if (Status room = pdsBudget_.reserve(context); !room) return fail(room.error());
    // session_ is read without the lock: it is set before logIn first succeeds and not replaced
    // afterwards.
    auto token = mintFromSession(context, *session_, config_.aud, method);
    pdsBudget_.settle();
    if (token) return token;
    auto waits = waitsForRateLimit(pdsBudget_, token.error(), std::chrono::seconds(0));
    if (!waits) return fail(waits.error());
    if (!*waits) return token;
  }
}

}  // namespace oxel
