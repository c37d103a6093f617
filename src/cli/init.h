#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace oxel {

// The init command: prepares a new instance's owner and identity key, and at a
// terminal also its server record.
Status cmdInit(const CommandEnv& env, const std::vector<std::string>& args);

// The whole flow once the arguments are read. `owner` is the owner text as
// typed, or empty; `interactive` runs the set-up form on the command's
// standard input and output first and writes or prints the server record at
// the end.
Status runInit(const CommandEnv& env, std::string owner, bool interactive);

}  // namespace oxel
