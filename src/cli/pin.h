#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "cli/config.h"

namespace oxel {

// oxel pin FILE|-: asks the instance to pin what a file reference describes
// and prints the instance's pin status.
Status cmdPin(const CommandEnv& env, const std::vector<std::string>& args);

// Reads the reference from `input`, sends it to the instance and writes the
// answer to standard output.
Status runPin(const CommandEnv& env, const Config& config, int input);

}  // namespace oxel
