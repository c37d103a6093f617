#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "cli/config.h"

namespace oxel {

// oxel delete CID: releases the user's claim on a CID and says whether the
// content went with it.
Status cmdDelete(const CommandEnv& env, const std::vector<std::string>& args);

// Sends the CID text as typed and writes the one result line to standard
// output.
Status runDelete(const CommandEnv& env, const Config& config, std::string_view cid);

}  // namespace oxel
