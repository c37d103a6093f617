#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "context.h"
#include "error.h"

namespace oxel {

class IdentityDirectory;

// Runs one invocation: `args` are the arguments after the program name. Help
// and version are answered here; every other word goes to its command.
// Failures come back as error values for the caller to report once. The
// directory serves every identity lookup of the run.
Status run(const Context& context, const std::vector<std::string>& args, int stdinFd, std::FILE* out, std::FILE* err,
           IdentityDirectory& directory);

}  // namespace oxel
