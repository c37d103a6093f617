#pragma once

#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/reporter.h"
#include "instance/keys.h"

namespace oxel {

// What init takes from a settings file it wrote earlier (`oxel init ... >
// server.env`): the instance's identity key, and its owner when the file
// names one.
struct KeyFile {
  IdentityKey key;
  std::string ownerDid;  // empty: the file names no owner
};

// Reads the OXEL_IDENTITY_KEY and OXEL_OWNER_DID lines of a settings file.
// Lines read as an environment file does: blank lines and "#" comments are
// skipped, and a line may start with "export " and quote its value. Errors
// name the file and never show any of its contents; a file that group or
// others may read gets the warning a password file would.
Result<KeyFile> readKeyFile(const Context& context, const std::string& path, Reporter& reporter);

}  // namespace oxel
