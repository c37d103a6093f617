#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace oxel {

// oxel delete CID...: releases the user's claim on each CID, in order, and
// says for each whether the content went with it.
Status cmdDelete(const CommandEnv& env, const std::vector<std::string>& args);

}  // namespace oxel
