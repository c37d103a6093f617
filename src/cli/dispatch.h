#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace oxel {

// Runs one invocation: `args` are the arguments after the program name. Help
// and version are answered here; every other word goes to its command.
// Failures come back as error values for the caller to report once. The
// environment's directory serves every identity lookup of the run.
Status run(const CommandEnv& env, const std::vector<std::string>& args);

}  // namespace oxel
