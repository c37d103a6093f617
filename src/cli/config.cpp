/*
 * Gathers the settings of the commands that talk to an instance. parseInstanceCommand registers
 * the shared flags with environment variables as their defaults, lets the command line overwrite
 * them, applies --verbose and then has Config::finish complete the rest. The order inside finish
 * matters: the password and the typed limits are read first, a bare domain then fills an unset
 * server or audience, and the check for required settings comes last, when nothing more can be
 * filled in. Each step returns the first problem it meets.
 */
#include "cli/config.h"

#include <charconv>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/quote.h"
#include "cli/password_file.h"
#include "net/http.h"

namespace oxel {
namespace {

// The search resumes after the inserted text, so a replacement is not itself replaced again.
// `from` must not be empty: it would match at each position and the loop would never end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// More would only prolong a failure: at the longest back-off, 100 tries
// already take most of an hour.
constexpr int kMostRetries = 100;

// One row ties a flag to its variable and, through the member pointer, to the Config text that
// both fill.
struct CommonFlag {
  const char* name;
  const char* variable;
  std::string Config::* field;
  const char* help;
};

constexpr CommonFlag kCommonFlags[] = {
    {"server", "OXEL_SERVER", &Config::server,
     "oxel instance base URL, e.g. https://oxel.example.com (env OXEL_SERVER)"},
    {"user", "OXEL_USER", &Config::user, "your atproto handle or DID (env OXEL_USER)"},
    {"aud", "OXEL_AUD", &Config::aud,
     "the oxel instance's service DID — see its dev.oxel.server record's serviceDid field (env OXEL_AUD)"},
    {"domain", "OXEL_DOMAIN", &Config::domain,
     "the oxel instance's bare domain, e.g. oxel.example.com — fills --server/--aud with https://<domain> and "
     "did:web:<domain> wherever they're not already set (env OXEL_DOMAIN)"},
    {"retry", "OXEL_RETRY", &Config::retry,
     "try a call again up to this many more times after a passing failure (connection refused, reset or idle; "
     "HTTP 408, 429, 500, 502, 503, 504), waiting 1s, 2s, 4s… up to 30s, or as long as the server asks "
     "(env OXEL_RETRY)"},
    {"idle-timeout", "OXEL_IDLE_TIMEOUT", &Config::idleTimeout,
     "fail a request that sends and receives nothing for this long, e.g. 60s or 1m30s; no limit on a transfer "
     "that keeps moving, and none at all unless set (env OXEL_IDLE_TIMEOUT)"},
    {"max-wait", "OXEL_MAX_WAIT", &Config::maxWait,
     "wait at most this long for the rate limit of the PDS or the instance to open again, e.g. 10m; a longer "
     "wait fails the command (6m unless set; env OXEL_MAX_WAIT)"},
};

// The variable wins over the file, so a value set for one run overrides a
// secret mounted for every run.
Result<std::string> appPassword(const Context& context, const Environment& environment, Reporter& reporter) {
  if (auto password = environment.get("OXEL_APP_PASSWORD")) return *password;
  auto path = environment.get("OXEL_APP_PASSWORD_FILE");
  // Neither variable set is no error here: the empty password is refused later by requireSettings,
  // after the server, user and audience have been checked.
  if (!path) return std::string();
  return readPasswordFile(context, *path, reporter);
}

Status requireSettings(const Config& config) {
  if (config.server.empty()) {
    return fail("--server (or OXEL_SERVER) is required — or set --domain/OXEL_DOMAIN to the instance's bare domain");
  }
  if (config.user.empty()) return fail("--user (or OXEL_USER) is required");
  if (config.aud.empty()) {
    return fail(
        "--aud (or OXEL_AUD) is required — see the instance's dev.oxel.server record's serviceDid field — "
        "or set --domain/OXEL_DOMAIN to the instance's bare domain");
  }
  if (config.password.empty()) {
    Error missing("OXEL_APP_PASSWORD is required (an atproto app password; never a CLI flag)");
    missing.setHint(
        "set OXEL_APP_PASSWORD, or OXEL_APP_PASSWORD_FILE naming a file that holds it; an app password "
        "is made in the account's settings");
    return fail(std::move(missing));
  }
  // The server URL goes into every record's providers, credentials and all.
  if (withoutUserInfo(config.server) != config.server) {
    // Quotes the stripped URL, so that the password being refused is not printed in the error.
    return fail(
        fmt::format("--server (or OXEL_SERVER) {} must not carry a user name or password: it is written into "
                    "every file reference",
                    quote(withoutUserInfo(config.server))));
  }
  return {};
}

// The policy that --retry, --idle-timeout and --max-wait (or their variables) set; an
// empty text leaves its part as it is by default.
Result<NetworkPolicy> parseNetworkPolicy(std::string_view retry, std::string_view idleTimeout,
                                         std::string_view maxWait) {
  NetworkPolicy policy;
  if (!retry.empty()) {
    auto [end, error] = std::from_chars(retry.data(), retry.data() + retry.size(), policy.retries);
    // The whole text must be the number: "3x" stops early at the x, an empty-digit text such as
    // "x" or an overflowing one sets the error, and "-1" and "101" parse but fall outside the
    // range.
    if (error != std::errc() || end != retry.data() + retry.size() || policy.retries < 0 ||
        policy.retries > kMostRetries) {
      return fail(fmt::format("--retry/OXEL_RETRY {} must be a whole number of further tries, 0 to {}", quote(retry),
                              kMostRetries));
    }
  }
  if (!idleTimeout.empty()) {
    Result<std::chrono::nanoseconds> limit = parseDuration(idleTimeout);
    if (!limit) {
      return fail(fmt::format("--idle-timeout/OXEL_IDLE_TIMEOUT {}: {}", quote(idleTimeout), limit.error().text()));
    }
    // Rounded up, so that a tiny limit does not turn into zero: 200 microseconds becomes 1 ms, and
    // 1500 becomes 2 ms.
    policy.idleTimeout = std::chrono::ceil<std::chrono::milliseconds>(*limit);
  }
  if (!maxWait.empty()) {
    Result<std::chrono::nanoseconds> longest = parseDuration(maxWait);
    if (!longest) return fail(fmt::format("--max-wait/OXEL_MAX_WAIT {}: {}", quote(maxWait), longest.error().text()));
    policy.maxWait = std::chrono::ceil<std::chrono::milliseconds>(*longest);
  }
  return policy;
}

constexpr std::string_view kVerboseHelp =
    "write a log on standard error: every request (method, URL without any secret, status, time), a line per "
    "finished entry, a line when a wait begins and every 30s of a long transfer, and a summary at the end "
    "(env OXEL_VERBOSE)";

}  // namespace

void VerboseFlag::registerWith(FlagSet& flags, const Environment& environment) {
  variable = environment.valueOr("OXEL_VERBOSE", "");
  // Must be set before the flag is registered, as it serves as the default. An unknown text such
  // as "yes" gives off for now; this method cannot fail, so apply refuses it later.
  on = variable == "1" || variable == "true";
  flags.boolFlag("verbose", on, std::string(kVerboseHelp));
}

Status VerboseFlag::apply(const CommandEnv& env) const {
  // The variable is checked even when --verbose is on the command line, so OXEL_VERBOSE=yes fails
  // the command either way.
  if (!variable.empty() && variable != "0" && variable != "1" && variable != "true" && variable != "false") {
    return fail(fmt::format("OXEL_VERBOSE={} must be 1, true, 0 or false", quote(variable)));
  }
  if (on) env.log.turnOn();
  return {};
}

HintFacts hintFactsOf(const Config& config) {
  // The retry count is the parsed one, so it reflects --retry only after Config::finish has run.
  return {.server = config.server, .user = config.user, .retries = config.network.retries};
}

void registerCommonFlags(FlagSet& flags, Config& config, const Environment& environment) {
  for (const CommonFlag& flag : kCommonFlags) {
    // The flag is bound to the Config's own text, which parsing overwrites; the Config must
    // therefore stay in place until the flags are parsed.
    std::string& field = config.*flag.field;
    field = environment.valueOr(flag.variable, "");
    flags.stringFlag(flag.name, field, flag.help);
  }
  config.verbose.registerWith(flags, environment);
}

Result<std::vector<std::string>> parseInstanceCommand(const CommandEnv& env, FlagSet& flags, Config& config,
                                                      const std::vector<std::string>& args) {
  registerCommonFlags(flags, config, env.environment);
  Result<std::vector<std::string>> positional = flags.parse(args);
  if (!positional) return fail(positional.error());
  // Comes before finish, so a bad OXEL_VERBOSE is reported ahead of a missing setting.
  if (Status verbose = config.verbose.apply(env); !verbose) return fail(verbose.error());
  if (Status finished = config.finish(env.context, env.environment, env.reporter); !finished) {
    return fail(finished.error());
  }
  return positional;
}

Status Config::finish(const Context& context, const Environment& environment, Reporter& reporter) {
  Result<std::string> secret = appPassword(context, environment, reporter);
  if (!secret) return fail(secret.error());
  password = std::move(*secret);
  Result<NetworkPolicy> policy = parseNetworkPolicy(retry, idleTimeout, maxWait);
  if (!policy) return fail(policy.error());
  network = *policy;
  if (!domain.empty()) {
    // Checked even when server and aud are both set and the domain would go unused.
    if (Status valid = validateDomain(domain); !valid) return valid;
    if (server.empty()) server = "https://" + domain;
    if (aud.empty()) aud = "did:web:" + domain;
  }
  return requireSettings(*this);
}

std::string Config::publicBase() const {
  if (std::optional<std::string> host = didWebDomain(aud)) return "https://" + *host;
  std::string_view base = server;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

Status validateDomain(std::string_view domain) {
  // The scheme is looked for first because a URL also contains a slash and a colon, and would
  // otherwise get the less helpful message about paths.
  if (domain.find("://") != std::string_view::npos) {
    return fail(
        fmt::format("--domain/OXEL_DOMAIN {} must be a bare domain, not a URL — drop the scheme", quote(domain)));
  }
  if (domain.find_first_of("/@") != std::string_view::npos) {
    return fail(fmt::format("--domain/OXEL_DOMAIN {} must be a bare domain — no path, trailing slash, or userinfo",
                            quote(domain)));
  }
  // A plain colon would also spoil the DID built from the domain, since didWebDomain gives nothing
  // for a host that contains one.
  if (domain.find(':') != std::string_view::npos) {
    return fail(fmt::format("--domain/OXEL_DOMAIN {} must be a bare domain — no port", quote(domain)));
  }
  return {};
}

std::optional<std::string> didWebDomain(std::string_view did) {
  constexpr std::string_view kPrefix = "did:web:";
  if (!did.starts_with(kPrefix)) return std::nullopt;
  std::string host(did.substr(kPrefix.size()));
  // Tested before decoding, while a plain colon still means a path: did:web:example.com:users
  // gives nothing, but did:web:localhost%3A8080 gives localhost:8080. After decoding the two could
  // not be told apart.
  if (host.empty() || host.find(':') != std::string::npos) return std::nullopt;
  replaceAll(host, "%3A", ":");
  replaceAll(host, "%3a", ":");
  return host;
}

}  // namespace oxel
