#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "flags.h"
#include "retry.h"

namespace oxel {

// The settings every instance command needs. Empty text means "not set".
// Filled from OXEL_* variables and then flags by registerCommonFlags and
// parsing, completed by finish, and read-only afterwards.
struct Config {
  std::string Server;    // instance base URL
  std::string User;      // atproto handle or DID
  std::string Aud;       // the instance's service DID, audience of every token
  std::string Domain;    // bare domain standing in for Server and Aud
  std::string Password;  // app password; environment only, never shown
  std::string Retry;        // more tries after a passing failure, as typed
  std::string IdleTimeout;  // the idle limit of a request, as typed
  NetworkPolicy Network;    // Retry and IdleTimeout as finish() read them

  // Reads the password (OXEL_APP_PASSWORD, else the file that
  // OXEL_APP_PASSWORD_FILE names), reads Retry and IdleTimeout into Network,
  // derives Server and Aud from Domain where they are unset, and fails with
  // the first bad or missing setting.
  Status finish();

  // The instance's public base URL, as recorded in file references.
  std::string PublicBase() const;
};

// Registers --server, --user, --aud, --domain, --retry and --idle-timeout,
// each defaulting to its
// environment variable, so the command line overrides the environment and the
// help shows what the environment sets.
void registerCommonFlags(FlagSet& flags, Config& config);

// The policy that --retry and --idle-timeout (or their variables) set; an
// empty text leaves its part as it is by default.
Result<NetworkPolicy> parseNetworkPolicy(std::string_view retry, std::string_view idleTimeout);

// Accepts a bare domain; refuses a URL, a path or userinfo, and a port.
Status validateDomain(std::string_view domain);

// The host (with an encoded port decoded) of a did:web DID that names a bare
// host; nothing for any other DID.
std::optional<std::string> didWebDomain(std::string_view did);

}  // namespace oxel
