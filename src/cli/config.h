#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "cli/hints.h"
#include "net/retry.h"

namespace oxel {

// --verbose, whose default OXEL_VERBOSE sets: "1" or "true" turns it on,
// "0", "false" or nothing leaves it off.
struct VerboseFlag {
  bool on = false;
  std::string variable;  // OXEL_VERBOSE as set

  // Registers the flag with the variable's value as its default.
  void registerWith(FlagSet& flags, const Environment& environment);
  // Fails for a variable that reads as neither on nor off; otherwise turns
  // the command's log on when asked.
  Status apply(const CommandEnv& env) const;
};

// The settings every instance command needs. Empty text means "not set".
// Filled from OXEL_* variables and then flags by registerCommonFlags and
// parsing, completed by finish, and read-only afterwards.
struct Config {
  std::string server;       // instance base URL
  std::string user;         // atproto handle or DID
  std::string aud;          // the instance's service DID, audience of every token
  std::string domain;       // bare domain standing in for server and aud
  std::string password;     // app password; environment only, never shown
  std::string retry;        // more tries after a passing failure, as typed
  std::string idleTimeout;  // the idle limit of a request, as typed
  std::string maxWait;      // the longest wait for a rate limit, as typed
  NetworkPolicy network;    // retry, idleTimeout and maxWait as finish() read them
  VerboseFlag verbose;

  // Reads the password (OXEL_APP_PASSWORD, else the file that
  // OXEL_APP_PASSWORD_FILE names), reads retry and idleTimeout into network,
  // derives server and aud from domain where they are unset, and fails with
  // the first bad or missing setting or a server URL that carries a user name
  // or password. Warnings about the settings go to `reporter`. A password file
  // that keeps the read waiting gives way to the context.
  Status finish(const Context& context, const Environment& environment, Reporter& reporter);

  // The instance's public base URL, as recorded in file references.
  std::string publicBase() const;
};

// What the hints name back to the user.
HintFacts hintFactsOf(const Config& config);

// Registers --server, --user, --aud, --domain, --retry, --idle-timeout and
// --verbose, each defaulting to its
// environment variable, so the command line overrides the environment and the
// help shows what the environment sets.
void registerCommonFlags(FlagSet& flags, Config& config, const Environment& environment);

// Registers the common flags beside the command's own, parses the command
// line and completes the settings: the positional arguments, or the parser's
// error (a help request as success with nothing to do) or the first missing
// setting. Settings come before usage, so a missing one is reported even when
// the command line also breaks a usage rule. Warnings about the settings go
// to the command's standard error. With --verbose the command's log is on.
Result<std::vector<std::string>> parseInstanceCommand(const CommandEnv& env, FlagSet& flags, Config& config,
                                                      const std::vector<std::string>& args);

// Accepts a bare domain; refuses a URL, a path or userinfo, and a port.
Status validateDomain(std::string_view domain);

// The host (with an encoded port decoded) of a did:web DID that names a bare
// host; nothing for any other DID.
std::optional<std::string> didWebDomain(std::string_view did);

}  // namespace oxel
