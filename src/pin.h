#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "config.h"
#include "context.h"
#include "error.h"

namespace oxel {

class IdentityDirectory;

// oxel pin FILE|-: asks the instance to pin what a file reference describes
// and prints the instance's pin status.
Status cmdPin(const Context& context, const std::vector<std::string>& args, int stdinFd, std::FILE* out, std::FILE* err,
              IdentityDirectory& directory);

// Reads the reference from `input`, sends it to the instance and writes the
// answer to `out`. `err` takes the login's notice about an inactive account.
Status runPin(const Context& context, IdentityDirectory& directory, const Config& config, int input, std::FILE* out,
              std::FILE* err);

}  // namespace oxel
