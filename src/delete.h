#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "context.h"
#include "error.h"

namespace oxel {

class IdentityDirectory;

// oxel delete CID: releases the user's claim on a CID and says whether the
// content went with it.
Status cmdDelete(const Context& context, const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                 IdentityDirectory& directory);

// Sends the CID text as typed and writes the one result line to `out`. `err`
// takes the login's notice about an inactive account.
Status runDelete(const Context& context, IdentityDirectory& directory, const Config& config, std::string_view cid,
                 std::FILE* out, std::FILE* err);

}  // namespace oxel
