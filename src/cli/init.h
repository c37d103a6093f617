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

}  // namespace oxel
