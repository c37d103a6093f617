#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "did_document.h"
#include "error.h"

namespace oxel {

class IdentityDirectory;

// The init command: prepares a new instance's owner and identity key, and at a
// terminal also its server record.
Status cmdInit(const Context& context, const std::vector<std::string>& args, int stdinFd, std::FILE* out,
               std::FILE* err, IdentityDirectory& directory);

// The whole flow once the arguments are read. `owner` is the owner text as
// typed, or empty; `interactive` runs the set-up form on `inFd`/`out` first and
// writes or prints the server record at the end.
Status runInit(const Context& context, IdentityDirectory& directory, std::string owner, int inFd, std::FILE* out,
               bool interactive);

// Checks the syntax of one handle or DID and looks the account up.
Result<ResolvedIdentity> resolveOwner(const Context& context, IdentityDirectory& directory, std::string_view text);

}  // namespace oxel
