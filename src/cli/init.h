#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace oxel {

// The init command: prepares a new instance's owner and identity key, and at a
// terminal also its server record.
Status cmdInit(const CommandEnv& env, const std::vector<std::string>& args);

// The whole flow once the arguments are read. `owner` is the owner text as
// typed, or empty. With a terminal to draw on (`formOut`, which may be the
// command's standard output or another stream), the run is interactive: the
// set-up form reads keys from standard input and draws on `formOut` first,
// and the server record is written or printed there at the end. Standard
// output receives the settings lines in either case.
Status runInit(const CommandEnv& env, std::string owner, std::FILE* formOut);

}  // namespace oxel
