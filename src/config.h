#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "flags.h"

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

  // Reads the password (OXEL_APP_PASSWORD, else the file that
  // OXEL_APP_PASSWORD_FILE names), derives Server and Aud from Domain where
  // they are unset, and fails with the first missing setting or a server URL
  // that carries a user name or password. Warnings about the settings go to
  // `err`.
  Status finish(std::FILE* err);

  // The instance's public base URL, as recorded in file references.
  std::string PublicBase() const;
};

// Registers --server, --user, --aud and --domain, each defaulting to its
// environment variable, so the command line overrides the environment and the
// help shows what the environment sets.
void registerCommonFlags(FlagSet& flags, Config& config);

// Accepts a bare domain; refuses a URL, a path or userinfo, and a port.
Status validateDomain(std::string_view domain);

// The host (with an encoded port decoded) of a did:web DID that names a bare
// host; nothing for any other DID.
std::optional<std::string> didWebDomain(std::string_view did);

}  // namespace oxel
