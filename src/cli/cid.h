#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace oxel {

// oxel cid FILE|-... or oxel cid --batch FILE|-: prints the CID an instance
// gives each file, one "CID  NAME" line each, without settings or network.
// A file that cannot be read is reported and the rest still printed; the
// status is a failure if any could not be.
Status cmdCid(const CommandEnv& env, const std::vector<std::string>& args);

}  // namespace oxel
