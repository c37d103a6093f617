#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace oxel {

// oxel pin FILE|-...: asks the instance to pin what every file reference of
// the inputs describes and prints the instance's pin status for each.
Status cmdPin(const CommandEnv& env, const std::vector<std::string>& args);

}  // namespace oxel
